#!/usr/bin/env python3
"""Packages the models folder for the model store: zip archive, Ed25519 signature, checksum.

    package_models.py --source tools/model/models --version 1.2.0 --channel stable \\
                      --key signing.pem --out dist/

Writes into --out:
  models-<version>.zip       entries under models/: model_info.json ("version", "channel", "files"
                             with the SHA-256 of each model file by its path in the archive) and
                             models/secrets/onnx/{label2id.json,model_fp32.onnx}; fixed timestamps
                             and modes, so the same input gives the same bytes
  models-<version>.zip.sig   the raw 64-byte Ed25519 signature of the whole archive
  models-<version>.zip.json  {"archive", "version", "channel", "sha256", "signature"}: the hex
                             SHA-256 and the Base64 signature a model store publishes

The private key is a PEM file as `openssl genpkey -algorithm ed25519` writes it (make_dev_key.sh
makes a development pair). Python's standard library and the `openssl` command only: this runs in CI.
"""

import argparse
import base64
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

MODEL_FILES = ["secrets/onnx/label2id.json", "secrets/onnx/model_fp32.onnx"]
TOP = "models"
# 1980-01-01, the earliest time a zip entry can hold.
FIXED_TIME = (1980, 1, 1, 0, 0, 0)
SIGNATURE_BYTES = 64


class PackagingError(Exception):
    pass


def sha256_file(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 16), b""):
            digest.update(block)
    return digest.hexdigest()


def openssl(args, what):
    try:
        run = subprocess.run(["openssl"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    except FileNotFoundError:
        raise PackagingError("the openssl command is not installed")
    if run.returncode != 0:
        detail = run.stderr.decode("utf-8", "replace").strip().splitlines()
        raise PackagingError(f"{what}: {detail[0] if detail else 'openssl failed'}")
    return run.stdout


def check_key(key):
    if not os.path.isfile(key):
        raise PackagingError(f"signing key not found: {key}")
    # -text names the algorithm without printing the private part to our output.
    text = openssl(["pkey", "-in", key, "-noout", "-text_pub"], f"cannot read signing key {key}")
    if not text.decode("utf-8", "replace").startswith("ED25519 Public-Key"):
        raise PackagingError(f"signing key {key} is not an Ed25519 private key")


def check_arguments(args):
    if not re.fullmatch(r"[0-9A-Za-z][0-9A-Za-z.+_-]{0,63}", args.version):
        raise PackagingError(f"version {args.version!r}: use letters, digits and . + _ - only")
    if not re.fullmatch(r"[a-z0-9][a-z0-9_-]{0,31}", args.channel):
        raise PackagingError(f"channel {args.channel!r}: use lower-case letters, digits, _ and - only")
    for name in MODEL_FILES:
        path = os.path.join(args.source, name)
        if not os.path.isfile(path):
            raise PackagingError(f"missing source file: {path}")
    check_key(args.key)


def stage(source, staging, version, channel):
    """Copies the model files into staging/models and writes model_info.json beside them."""
    top = os.path.join(staging, TOP)
    files = {}
    for name in MODEL_FILES:
        target = os.path.join(top, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(source, name), target)
        files[f"{TOP}/{name}"] = sha256_file(target)
    info = {"version": version, "channel": channel, "files": files}
    with open(os.path.join(top, "model_info.json"), "w", encoding="utf-8") as f:
        json.dump(info, f, indent=2, sort_keys=True)
        f.write("\n")
    return top


def zip_folder(top, archive):
    """Entries in name order, folders first, fixed time and modes: the archive depends only on the
    files' contents."""
    base = os.path.dirname(top)
    entries = []
    for folder, dirs, names in os.walk(top):
        dirs.sort()
        rel = os.path.relpath(folder, base).replace(os.sep, "/")
        entries.append((rel + "/", None))
        for name in sorted(names):
            entries.append((f"{rel}/{name}", os.path.join(folder, name)))
    with zipfile.ZipFile(archive, "w") as z:
        for name, path in entries:
            info = zipfile.ZipInfo(name, date_time=FIXED_TIME)
            info.create_system = 3  # Unix, so that the modes below are read
            if path is None:
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
            else:
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                with open(path, "rb") as f:
                    z.writestr(info, f.read(), compress_type=zipfile.ZIP_DEFLATED, compresslevel=9)


def sign(key, archive, signature_path, workdir):
    openssl(["pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", archive, "-out", signature_path],
            "signing failed")
    with open(signature_path, "rb") as f:
        signature = f.read()
    if len(signature) != SIGNATURE_BYTES:
        raise PackagingError(f"signature has {len(signature)} bytes, expected {SIGNATURE_BYTES}")
    # Check it with the public half before anything is published.
    public = os.path.join(workdir, "public.pem")
    openssl(["pkey", "-in", key, "-pubout", "-out", public], "cannot derive the public key")
    openssl(["pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", public, "-in", archive, "-sigfile", signature_path],
            "the new signature does not verify")
    return signature


def package(args):
    check_arguments(args)
    try:
        os.makedirs(args.out, exist_ok=True)
        workdir = tempfile.mkdtemp(prefix=".package-", dir=args.out)
    except OSError as e:
        raise PackagingError(f"cannot write to output folder {args.out}: {e.strerror}")
    name = f"models-{args.version}.zip"
    archive = os.path.join(args.out, name)
    try:
        top = stage(args.source, os.path.join(workdir, "staging"), args.version, args.channel)
        partial = os.path.join(workdir, name)
        zip_folder(top, partial)
        signature = sign(args.key, partial, os.path.join(workdir, name + ".sig"), workdir)
        checksum = sha256_file(partial)
        summary = {
            "archive": name, "version": args.version, "channel": args.channel, "sha256": checksum,
            "signature": base64.b64encode(signature).decode("ascii"),
        }
        with open(os.path.join(workdir, name + ".json"), "w", encoding="utf-8") as f:
            json.dump(summary, f, indent=2)
            f.write("\n")
        # Everything was written; publish the three files together.
        for suffix in ("", ".sig", ".json"):
            os.replace(os.path.join(workdir, name + suffix), archive + suffix)
    except OSError as e:
        raise PackagingError(f"cannot write {e.filename or args.out}: {e.strerror}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return archive, summary


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", required=True, help="folder holding secrets/onnx/ (e.g. tools/model/models)")
    parser.add_argument("--version", required=True)
    parser.add_argument("--channel", required=True)
    parser.add_argument("--key", required=True, help="Ed25519 private key, PEM")
    parser.add_argument("--out", required=True, help="output folder")
    args = parser.parse_args(argv)
    try:
        archive, summary = package(args)
    except PackagingError as e:
        print(f"package_models: {e}", file=sys.stderr)
        return 1
    print(f"archive:   {archive}")
    print(f"sha256:    {summary['sha256']}")
    print(f"signature: {summary['signature']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
