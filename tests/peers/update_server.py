#!/usr/bin/env python3
"""Writes what an update server offers to the update module, with the reference tools only:
xz --format=lzma for ".zqiv" files, xdelta3 -e -s for ".pqiv" patches, md5sum for checksums.

  update_server.py lzma IN OUT                  LZMA-alone, unknown size (end marker)
  update_server.py patch OLD NEW OUT            VCDIFF patch turning OLD into NEW
  update_server.py md5 FILE                     prints the MD5 (md5sum)
  update_server.py package OUT NAME=FILE...     a multi-file package; --count N states another
                                                count, --plain writes it undecoded
  update_server.py publish --tree NEW --server DIR [--old OLD] [--flag REL=N]
        [--partition REL=N] [--package N=REL] [--prefix TEXT] [--newline crlf|lf|cr]
        [--package-count N=C] [--package-stale REL] [--undecodable REL] [--extra-path P]
                                                the server folder: every file of NEW as
                                                <path>.zqiv (and itself with flag 32), a
                                                <path>.pqiv from OLD where OLD differs, the
                                                packages, files.cqiv (UTF-16LE) and files.cqiv.zqiv;
                                                faults on request: a package stating C entries,
                                                a member packed with other bytes, a ".zqiv" that
                                                is not LZMA (listed with its own checksum), a
                                                listed path P with nothing served
Server names are lower case with "/" separators; list paths use "\\".
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys


def run(argv, stdout=None):
    subprocess.run(argv, check=True, stdout=stdout)


def lzma(source, target):
    with open(target, "wb") as out:
        run(["xz", "--format=lzma", "-c", "-k", source], stdout=out)


def patch(old, new, target):
    run(["xdelta3", "-f", "-e", "-s", old, new, target])


def md5(path):
    out = subprocess.run(["md5sum", path], check=True, stdout=subprocess.PIPE).stdout
    return out.split()[0].decode()


def package_bytes(entries, count=None, stale=()):
    table = b""
    data = b""
    for name, path in entries:
        encoded = name.encode("utf-16-le")
        with open(path, "rb") as f:
            content = f.read()
        if name in stale:
            content = bytes(b ^ 0xFF for b in content)
        table += struct.pack("<IQ", 12 + len(encoded), len(content)) + encoded
        data += content
    header = struct.pack("<II", 8 + len(table), len(entries) if count is None else count)
    return header + table + data


def write_package(target, entries, count=None, plain=False, stale=()):
    content = package_bytes(entries, count, stale)
    raw = target if plain else target + ".raw"
    with open(raw, "wb") as f:
        f.write(content)
    if not plain:
        lzma(raw, target)
        os.remove(raw)


def server_name(relative):
    return relative.replace("\\", "/").lower()


def pairs(values, convert=str):
    result = {}
    for value in values or []:
        key, _, number = value.partition("=")
        result[key.replace("/", "\\")] = convert(number)
    return result


def publish(args):
    flags = pairs(args.flag, int)
    partitions = pairs(args.partition, int)
    packages = pairs(args.package)
    counts = pairs(args.package_count, int)
    stale = set(pairs([r + "=" for r in args.package_stale or []]))
    undecodable = set(pairs([r + "=" for r in args.undecodable or []]))
    os.makedirs(args.server, exist_ok=True)
    lines = []
    files = []
    for folder, _, names in os.walk(args.tree):
        for name in names:
            full = os.path.join(folder, name)
            files.append(os.path.relpath(full, args.tree).replace(os.sep, "\\"))
    members = {}
    for relative in sorted(files):
        full = os.path.join(args.tree, *relative.split("\\"))
        served = os.path.join(args.server, *server_name(relative).split("/"))
        os.makedirs(os.path.dirname(served), exist_ok=True)
        lzma(full, served + ".zqiv")
        if relative in undecodable:
            with open(served + ".zqiv", "wb") as f:
                f.write(b"\xff" * 4096)
        flag = flags.get(relative, 0)
        if flag & 32:
            shutil.copyfile(full, served)
        source_md5, patch_md5, patch_size = "", "", 0
        old = os.path.join(args.old, *relative.split("\\")) if args.old else None
        if old and os.path.isfile(old) and md5(old) != md5(full):
            patch(old, full, served + ".pqiv")
            source_md5, patch_md5 = md5(old), md5(served + ".pqiv")
            patch_size = os.path.getsize(served + ".pqiv")
        partition = partitions.get(relative, "")
        if partition != "":
            members.setdefault(partition, []).append((relative, full))
        lines.append([relative, source_md5, md5(full), md5(served + ".zqiv"), patch_md5,
                      os.path.getsize(full), os.path.getsize(served + ".zqiv"), patch_size, flag, partition])
    for number, relative in packages.items():
        served = os.path.join(args.server, *server_name(relative).split("/"))
        os.makedirs(os.path.dirname(served), exist_ok=True)
        write_package(served + ".raw", members.get(int(number), []), counts.get(number), True, stale)
        lzma(served + ".raw", served + ".zqiv")
        size, checksum = os.path.getsize(served + ".raw"), md5(served + ".raw")
        os.remove(served + ".raw")
        lines.append([relative, "", checksum, md5(served + ".zqiv"), "", size,
                      os.path.getsize(served + ".zqiv"), 0, 8, int(number)])
    empty = md5("/dev/null")
    for path in args.extra_path or []:
        lines.append([path, "", empty, empty, "", 0, 0, 0, 0, ""])
    newline = {"crlf": "\r\n", "lf": "\n", "cr": "\r"}[args.newline]
    text = "".join(args.prefix + "|" + "|".join(str(f) for f in line) + newline for line in lines)
    listing = os.path.join(args.server, "files.cqiv")
    with open(listing, "wb") as f:
        f.write(text.encode("utf-16-le"))
    lzma(listing, listing + ".zqiv")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("lzma"); p.add_argument("source"); p.add_argument("target")
    p = sub.add_parser("patch"); p.add_argument("old"); p.add_argument("new"); p.add_argument("target")
    p = sub.add_parser("md5"); p.add_argument("file")
    p = sub.add_parser("package"); p.add_argument("target"); p.add_argument("entries", nargs="*")
    p.add_argument("--count", type=int); p.add_argument("--plain", action="store_true")
    p = sub.add_parser("publish")
    p.add_argument("--tree", required=True); p.add_argument("--server", required=True)
    p.add_argument("--old"); p.add_argument("--flag", action="append"); p.add_argument("--partition", action="append")
    p.add_argument("--package", action="append"); p.add_argument("--prefix", default="")
    p.add_argument("--newline", default="crlf", choices=["crlf", "lf", "cr"])
    p.add_argument("--package-count", action="append"); p.add_argument("--package-stale", action="append")
    p.add_argument("--undecodable", action="append"); p.add_argument("--extra-path", action="append")
    args = parser.parse_args()
    if args.command == "lzma":
        lzma(args.source, args.target)
    elif args.command == "patch":
        patch(args.old, args.new, args.target)
    elif args.command == "md5":
        print(md5(args.file))
    elif args.command == "package":
        entries = [tuple(e.split("=", 1)) for e in args.entries]
        write_package(args.target, entries, args.count, args.plain)
    else:
        publish(args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
