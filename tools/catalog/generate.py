#!/usr/bin/env python3
"""Builds data/catalog.json, the built-in catalog, from data/catalog-source.tsv.

Each row of the source table is one catalog entry: family, title, precision, model type,
parameter count (billions), hub repository, library name, and whether its files were read from
the hub. The catalog is only ever read offline; downloads use the signed release.

For a row marked verified "no" (this machine has no route to the hub), the files are laid out
the way these repositories publish them and their sizes computed from the parameter count and
the precision's bits per weight; the revision and checksums are placeholders derived from the
row, and say nothing about the real repository. For a row marked "yes", the generator takes the
revision and files from data/catalog-hub/<owner>--<name>.json, the JSON that
`tarvinel hf inspect <repository>` prints for that repository on a machine that reaches the hub.

Run it from the repository's root: tools/catalog/generate.py > data/catalog.json
"""
import hashlib
import json
import math
import os
import sys

BITS = {"BF16": 16, "FP16": 16, "8BIT": 8.5, "6BIT": 6.5, "5BIT": 5.5, "4BIT": 4.5, "3BIT": 3.5,
        "MXFP8": 8.25, "MXFP4": 4.25, "NVFP4": 4.5}
SHARD_BYTES = 4_000_000_000
HUB = "https://huggingface.co"
# Entries whose weights come as one file and without an index: the smallest few.
NO_INDEX = 3


def placeholder(*parts, length=64):
    return hashlib.sha256("/".join(parts).encode()).hexdigest()[:length]


def side_files(family):
    tokenizer = 9_216_000 if family == "Gemma 4" else 11_422_654
    return [("config.json", 1_832), ("tokenizer.json", tokenizer), ("tokenizer_config.json", 9_732),
            ("generation_config.json", 214), ("special_tokens_map.json", 613)]


def laid_out(row, with_index):
    family, params, precision = row["family"], float(row["params_b"]), row["precision"]
    weights = int(params * 1e9 * BITS[precision] / 8)
    files = list(side_files(family))
    if with_index:
        files += [("chat_template.jinja", 4_168), ("LICENSE", 11_343)]
    shards = max(1, math.ceil(weights / SHARD_BYTES))
    if shards == 1:
        files.append(("model.safetensors", weights))
    else:
        each = weights // shards
        for k in range(1, shards + 1):
            size = each if k < shards else weights - each * (shards - 1)
            files.append((f"model-{k:05d}-of-{shards:05d}.safetensors", size))
    if with_index:
        files.append(("model.safetensors.index.json", 20_000 + 120 * shards))
    revision = placeholder(row["repository"], "revision", length=40)
    return revision, [
        {"name": name, "url": f"{HUB}/{row['repository']}/resolve/{revision}/{name}",
         "sha256": placeholder(row["repository"], revision, name), "size": size}
        for name, size in files
    ]


def from_hub(row):
    path = os.path.join("data", "catalog-hub", row["repository"].replace("/", "--") + ".json")
    with open(path) as f:
        inspected = json.load(f)
    return inspected["revision"], inspected["files"]


def main():
    with open("data/catalog-source.tsv") as f:
        lines = [l.rstrip("\n") for l in f if l.strip() and not l.startswith("#")]
    keys = ["family", "title", "precision", "model_type", "params_b", "repository", "name", "verified"]
    rows = [dict(zip(keys, l.split("\t"))) for l in lines]
    sizes = sorted(range(len(rows)), key=lambda i: float(rows[i]["params_b"]) * BITS[rows[i]["precision"]])
    without_index = set(sizes[:NO_INDEX])
    catalog = []
    for i, row in enumerate(rows):
        revision, files = from_hub(row) if row["verified"] == "yes" else laid_out(row, i not in without_index)
        catalog.append({"family": row["family"], "model_type": row["model_type"], "title": row["title"],
                        "description": row["precision"], "repository": row["repository"],
                        "revision": revision, "name": row["name"], "files": files})
    json.dump(catalog, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
