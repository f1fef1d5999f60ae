"""A short end-to-end run of the provenance store on a small data file.

Lays out a data directory in a temporary root, registers an author and a section,
tracks every record of a JSON Lines data file with its token count, merges the token
counts and reads everything back.
"""

import json
import os
import tempfile

import _qm_native as qm


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        root = os.path.join(tmp, "corpus")
        qm.init(root)

        data_file = os.path.join(root, "data.jsonl")
        records = [
            {"text": "Die Katze schläft.", "lang": "de"},
            {"text": "The cat sleeps.", "lang": "en"},
            {"text": "Le chat dort.", "lang": "fr", "score": 0.25},
        ]
        for record in records:
            qm.jsonl_append(data_file, record)

        author = qm.author_add("Ada Example", "ada@example.org", root)
        section = qm.register_section("sources/cats.txt", [author], ["Bob Helper"],
                                      "CC-BY-4.0", "2026", root)
        print(f"author  {author}")
        print(f"section {section}")

        for record in qm.jsonl_read(data_file):
            tokens = len(record["text"].split())
            line_hash = qm.track(record, data_file, [section], root, tokens, "whitespace")
            assert line_hash == qm.compute_hash(record)
            found = qm.lookup_document(root, line_hash)
            print(f"tracked {line_hash[:16]}… {json.dumps(record, ensure_ascii=False)} "
                  f"-> {len(found)} document record(s)")

        written, pid_files = qm.token_index_merge_pid_files(root, "whitespace")
        print(f"token index: merged {written} entries from {pid_files} pid file(s); "
              f"tokenizers {qm.token_index_list_tokenizers(root)}")
        print(f"token status {qm.token_index_token_status(root, 'whitespace')}")

        print(f"authors named Ada: {qm.author_query(root, 'Ada Example', None)}")
        print(f"sections shard: {qm.shard_read(root, 'sections', section)}")
        print(f"document index holds {len(qm.read_all_documents(root))} records")
        qm.oplog_append(root, "example", "done")
        with open(os.path.join(root, ".qm", "log"), encoding="utf-8") as log:
            print(f"log: {log.read().strip()}")


if __name__ == "__main__":
    main()
