// Entries of revocation, purge and purge reversal.
#include "python/entries.h"

using qm::py::Fn;
using qm::py::not_implemented;

QM_ENTRY(revoke_by_author) { return not_implemented(Fn::revoke_by_author); }
QM_ENTRY(revoke_section) { return not_implemented(Fn::revoke_section); }
QM_ENTRY(revoke_by_author_token) { return not_implemented(Fn::revoke_by_author_token); }
QM_ENTRY(purge_revoked) { return not_implemented(Fn::purge_revoked); }
QM_ENTRY(purge_by_author_indexd) { return not_implemented(Fn::purge_by_author_indexd); }
QM_ENTRY(purge_reverse) { return not_implemented(Fn::purge_reverse); }
