// Entries of the show queries.
#include "python/entries.h"

using qm::py::Fn;
using qm::py::not_implemented;

QM_ENTRY(show_by_author) { return not_implemented(Fn::show_by_author); }
QM_ENTRY(show_by_author_token) { return not_implemented(Fn::show_by_author_token); }
QM_ENTRY(show_by_section) { return not_implemented(Fn::show_by_section); }
QM_ENTRY(show_by_license) { return not_implemented(Fn::show_by_license); }
