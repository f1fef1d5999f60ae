"""A short end-to-end run of the provenance store on a small data file.

Lays out a data directory in a temporary root, registers two authors and their
sections, tracks every record of a JSON Lines data file with its token count, merges the
token counts, builds the indexes and asks what each author and licence contributed,
blames a line and diffs two versions of a file, then revokes an author, purges the data
file, shows what the archive holds and restores it, hands out a forget set, cleans the
data directory and merges a second store into the first.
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
            {"text": "El perro corre por el parque.", "lang": "es"},
        ]
        for record in records:
            qm.jsonl_append(data_file, record)

        author = qm.author_add("Ada Example", "ada@example.org", root)
        section = qm.register_section("sources/cats.txt", [author], ["Bob Helper"],
                                      "CC-BY-4.0", "2026", root)
        other = qm.author_add("Carl Sample", "carl@example.org", root)
        dogs = qm.register_section("sources/dogs.txt", [other], [], "MIT", "2025", root)
        print(f"author  {author}")
        print(f"section {section}")

        for record in qm.jsonl_read(data_file):
            tokens = len(record["text"].split())
            source = dogs if record["lang"] == "es" else section
            line_hash = qm.track(record, data_file, [source], root, tokens, "whitespace")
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

        print(f"build_index {qm.build_index(root)}")
        print(f"Ada's records: {[r['line_hash'][:16] for r in qm.show_by_author(root, 'Ada Example')]}")
        print(f"MIT records: {[r['line_hash'][:16] for r in qm.show_by_license(root, 'MIT')]}")
        print(f"Ada's tokens: {qm.show_by_author_token(root, 'Ada Example', 'whitespace')}")
        with open(data_file, encoding="utf-8") as f:
            first_line = f.readline().rstrip("\n")
        print(f"blame of the first line: {qm.blame(root, data_file, first_line)}")
        old = ["title", "the cat sleeps", "the dog runs", "end"]
        new = ["title", "the cat naps", "the dog runs", "a bird sings", "end"]
        print(f"diff opcodes: {qm.blame_diff(old, new)}")

        print(f"revoke Carl: {qm.revoke_by_author(root, 'Carl Sample')} record(s) toggled")
        print(f"dry run: {qm.purge_by_author_indexd(root, 'Carl Sample', data_file, True)}")
        print(f"purge:   {qm.purge_by_author_indexd(root, 'Carl Sample', data_file, False)}")
        archive_dir = os.path.join(root, ".qm", "archive")
        for name in sorted(os.listdir(archive_dir)):
            with open(os.path.join(archive_dir, name), encoding="utf-8") as f:
                print(f"archive {name}: {f.read().strip()}")
        print(f"data file now holds {len(qm.jsonl_read(data_file))} records")
        print(f"restored {qm.purge_reverse(root, data_file)} line(s); "
              f"data file holds {len(qm.jsonl_read(data_file))} records")
        print(f"restore Carl: {qm.revoke_by_author(root, 'Carl Sample', reverse=True)}")

        print(f"token binary index: {qm.token_index_build_binary_index(root, 'whitespace')}")
        print(f"revoke Carl's tokens: "
              f"{qm.revoke_by_author_token(root, 'Carl Sample', 'whitespace')} entry(ies)")
        forget = qm.generate_forget_set(root, "whitespace")
        qm.write_forget_set(os.path.join(tmp, "forget.bin"), forget)
        print(f"forget set: {forget.hex()} ({len(forget)} byte(s), one bit per token entry)")

        print(f"clean: {qm.clean(root, False)}")

        second = os.path.join(tmp, "second")
        qm.init(second)
        eve = qm.author_add("Eve Other", "eve@example.org", second)
        birds = qm.register_section("sources/birds.txt", [eve], [], "CC0-1.0", "2026", second)
        qm.track({"text": "A bird sings."}, "birds.jsonl", [birds], second, 3, "whitespace")
        qm.token_index_merge_pid_files(second, "whitespace")
        print(f"merge: {qm.merge_absorb(second, root)}")
        print(f"Eve's records after the merge: {len(qm.show_by_author(root, 'Eve Other'))}")

        qm.oplog_append(root, "example", "done")
        with open(os.path.join(root, ".qm", "log"), encoding="utf-8") as log:
            print("log:")
            for line in log:
                print(f"  {line.rstrip()}")


if __name__ == "__main__":
    main()
