#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the CycloneDX 1.6 bill of materials of one shipped executable, from what its build
recorded: the agent's version (version.txt, from project()), the Mbed TLS version and source tree
(mbedtls.txt) with the Debian source package beside that tree (its .dsc), and the Debian packages
that provided the GCC runtime linked in (runtime.txt, asked of dpkg in the build root).

    scripts/sbom.py BUILD-DIR TARGET EXECUTABLE > usage-agent.cdx.json

The same inputs give the same bytes: the time is SOURCE_DATE_EPOCH (the commit's), and the serial
number is a name-based UUID of the document's own content.
"""
import datetime
import hashlib
import json
import os
import re
import sys
import uuid

# Fixed namespace of the serial numbers, so that equal documents get equal serial numbers.
SERIAL_NAMESPACE = uuid.UUID("5b0f7c8e-2d3a-4c61-9e47-0a8d6b1f3c25")
AGENT_LICENSE = "Apache-2.0"
MBEDTLS_LICENSE = "Apache-2.0 OR GPL-2.0-or-later"
# libstdc++ and libgcc: GPL version 3 or later with the GCC Runtime Library Exception 3.1, as
# Debian's copyright file of the compiler states.
GCC_RUNTIME_LICENSE = "GPL-3.0-or-later WITH GCC-exception-3.1"
OLDEST_GLIBC = "2.17"
TARGETS = ("x86_64", "mips64el", "mips64")


class BuildRecordError(Exception):
    pass


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as stream:
            return [line.rstrip("\n") for line in stream if line.strip()]
    except OSError as error:
        raise BuildRecordError(f"{path}: {error.strerror}; was it built by scripts/shipped.sh?")


def sha(algorithm, path):
    digest = hashlib.new(algorithm)
    with open(path, "rb") as stream:
        for chunk in iter(lambda: stream.read(1 << 16), b""):
            digest.update(chunk)
    return digest.hexdigest()


def purl_escape(text):
    return text.replace("%", "%25").replace("+", "%2B")


def debian_source(tree):
    """The Debian version of an unpacked source tree and the SHA-256 and name of its upstream
    archive, from the .dsc kept beside it (scripts/fetch-mbedtls.sh)."""
    changelog = read_lines(os.path.join(tree, "debian", "changelog"))
    match = re.match(r"^\S+ \(([^)]+)\)", changelog[0]) if changelog else None
    if not match:
        raise BuildRecordError(f"{tree}/debian/changelog names no version")
    version = match.group(1)
    dsc_path = os.path.join(os.path.dirname(tree), f"mbedtls_{version.split(':')[-1]}.dsc")
    lines = read_lines(dsc_path)
    if f"Version: {version}" not in lines:
        raise BuildRecordError(f"{dsc_path} is not the package of {tree} ({version})")
    in_sha256 = False
    for line in lines:
        if not line.startswith(" "):
            in_sha256 = line == "Checksums-Sha256:"
            continue
        fields = line.split()
        if in_sha256 and len(fields) == 3 and re.search(r"\.orig\.tar\.[a-z0-9]+$", fields[2]):
            return version, fields[0], fields[2]
    raise BuildRecordError(f"{dsc_path} lists no upstream archive with its SHA-256")


def runtime_packages(build):
    packages = {}
    for line in read_lines(os.path.join(build, "runtime.txt")):
        library, package, version, arch = line.split()
        packages[library] = (package, version, arch)
    for library in ("libstdc++", "libgcc"):
        if library not in packages:
            raise BuildRecordError(f"{build}/runtime.txt does not name the {library} linked in")
    return packages


def agent_component(version, target, executable):
    return {
        "type": "application",
        "bom-ref": "usage-agent",
        "supplier": {"name": "the usage-agent authors"},
        "name": "usage-agent",
        "version": version,
        "description": f"The usage agent for Linux on {target}, stripped, as shipped in this archive",
        "hashes": [{"alg": "SHA-512", "content": sha("sha512", executable)}],
        "licenses": [{"license": {"id": AGENT_LICENSE}}],
        "copyright": "Copyright the usage-agent authors",
        "purl": f"pkg:generic/usage-agent@{version}?arch={target}",
        "properties": [{"name": "usage-agent:target", "value": f"linux-{target}"}],
    }


def mbedtls_component(build):
    version, tree = read_lines(os.path.join(build, "mbedtls.txt"))[:2]
    debian_version, archive_sha256, archive = debian_source(tree)
    if not debian_version.split(":")[-1].startswith(version):
        raise BuildRecordError(f"{tree}: Debian's {debian_version} is not Mbed TLS {version}")
    purl = f"pkg:deb/debian/mbedtls@{debian_version}?arch=source"
    return {
        "type": "library",
        "bom-ref": "mbedtls",
        "name": "mbedtls",
        "version": version,
        "description": f"Mbed TLS {version}, built from Debian's source package mbedtls "
                       f"{debian_version} and linked in statically",
        "licenses": [{"expression": MBEDTLS_LICENSE}],
        "cpe": f"cpe:2.3:a:arm:mbed_tls:{version}:*:*:*:*:*:*:*",
        "purl": purl,
        "externalReferences": [{
            "type": "source-distribution",
            "url": purl,
            "comment": f"{archive}, the upstream source archive of Debian's package",
            "hashes": [{"alg": "SHA-256", "content": archive_sha256}],
        }],
        "properties": [{"name": "usage-agent:debian-source-version", "value": debian_version}],
    }


def gcc_runtime_component(library, package, version, arch):
    return {
        "type": "library",
        "bom-ref": library,
        "name": library,
        "version": version,
        "description": f"The GCC runtime library {library} from Debian 11's {package} {version}, "
                       "linked in statically",
        "licenses": [{"expression": GCC_RUNTIME_LICENSE}],
        "purl": f"pkg:deb/debian/{purl_escape(package)}@{version}?arch={arch}&distro=debian-11",
    }


def glibc_component():
    return {
        "type": "library",
        "bom-ref": "glibc",
        "name": "glibc",
        "version": OLDEST_GLIBC,
        "scope": "required",
        "description": f"The GNU C library of the target system, {OLDEST_GLIBC} or newer: "
                       "required at run time, not shipped",
        "properties": [
            {"name": "usage-agent:shipped", "value": "false"},
            {"name": "usage-agent:version-range", "value": f"vers:generic/>={OLDEST_GLIBC}"},
        ],
    }


def bill_of_materials(build, target, executable, epoch):
    version = read_lines(os.path.join(build, "version.txt"))[0]
    runtime = runtime_packages(build)
    agent = agent_component(version, target, executable)
    components = [
        mbedtls_component(build),
        gcc_runtime_component("libstdc++", *runtime["libstdc++"]),
        gcc_runtime_component("libgcc", *runtime["libgcc"]),
        glibc_component(),
    ]
    timestamp = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
    return {
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        "version": 1,
        "metadata": {
            "timestamp": timestamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "lifecycles": [{"phase": "build"}],
            "tools": {"components": [{
                "type": "application",
                "name": "usage-agent release (scripts/sbom.py)",
                "version": version,
            }]},
            "manufacturer": {"name": "the usage-agent authors"},
            "component": agent,
        },
        "components": components,
        "dependencies": [
            {"ref": "usage-agent", "dependsOn": ["mbedtls", "libstdc++", "libgcc", "glibc"]},
            {"ref": "mbedtls", "dependsOn": ["glibc"]},
            {"ref": "libstdc++", "dependsOn": ["libgcc", "glibc"]},
            {"ref": "libgcc", "dependsOn": ["glibc"]},
            {"ref": "glibc", "dependsOn": []},
        ],
    }


def serialized(document):
    return json.dumps(document, indent=2, ensure_ascii=False) + "\n"


def with_serial_number(document):
    serial = uuid.uuid5(SERIAL_NAMESPACE, serialized(document))
    return {"bomFormat": document["bomFormat"], "specVersion": document["specVersion"],
            "serialNumber": f"urn:uuid:{serial}", **document}


def main(argv):
    if len(argv) != 4:
        sys.stderr.write(__doc__)
        return 2
    build, target, executable = argv[1:]
    if target not in TARGETS:
        sys.stderr.write(f"sbom: unknown target {target}\n")
        return 2
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH", "0"))
    try:
        document = bill_of_materials(build, target, executable, epoch)
    except BuildRecordError as error:
        sys.stderr.write(f"sbom: {error}\n")
        return 1
    sys.stdout.write(serialized(with_serial_number(document)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
