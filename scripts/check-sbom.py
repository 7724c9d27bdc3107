#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the bill of materials of one unpacked release archive: valid against the CycloneDX 1.6
JSON schema, naming the executable beside it by its SHA-512, and telling what a vendor must know
(the TLS library with its CPE, package URL and source hash; the GCC runtime; the C library needed
but not shipped; the dependency graph). Names every fault.

    scripts/check-sbom.py SCHEMA-DIR UNPACKED-ARCHIVE-DIR

SCHEMA-DIR holds the schemas of the npm package @cyclonedx/cyclonedx-library (res/schema): the
bill of materials schema refers to its SPDX and JSF schemas by name, and they are resolved there,
so nothing is downloaded.
"""
import hashlib
import json
import os
import re
import sys
import urllib.parse

import jsonschema

CPE = re.compile(r"^cpe:2\.3:a:arm:mbed_tls:\d+\.\d+\.\d+(:\*){7}$")
GCC_RUNTIME_LICENSE = "GPL-3.0-or-later WITH GCC-exception-3.1"


def load_validator(schema_dir):
    """The CycloneDX 1.6 validator, with every schema of the package known under the address the
    main schema's references resolve to, and no other way to fetch one."""
    schemas = {}
    for name in os.listdir(schema_dir):
        if name.endswith(".schema.json"):
            with open(os.path.join(schema_dir, name), encoding="utf-8") as stream:
                schemas[name] = json.load(stream)
    main = next(schema for name, schema in schemas.items() if name.startswith("bom-1.6."))
    store = {}
    for name, schema in schemas.items():
        store[urllib.parse.urljoin(main["$id"], name)] = schema
        if "$id" in schema:
            store[schema["$id"]] = schema

    def refuse(uri):
        raise jsonschema.exceptions.RefResolutionError(f"{uri} is not among the local schemas")

    resolver = jsonschema.RefResolver.from_schema(
        main, store=store, handlers={"http": refuse, "https": refuse})
    return jsonschema.Draft7Validator(main, resolver=resolver)


def content_faults(bom, executable):
    faults = []
    agent = bom.get("metadata", {}).get("component", {})
    components = {c.get("bom-ref"): c for c in bom.get("components", [])}
    with open(executable, "rb") as stream:
        sha512 = hashlib.sha512(stream.read()).hexdigest()
    if {"alg": "SHA-512", "content": sha512} not in agent.get("hashes", []):
        faults.append("the agent's SHA-512 is not that of the executable in the archive")
    if agent.get("licenses") != [{"license": {"id": "Apache-2.0"}}]:
        faults.append("the agent's licence is not Apache-2.0")
    if not agent.get("version") or not any(
            p.get("name") == "usage-agent:target" for p in agent.get("properties", [])):
        faults.append("the agent has no version or no target")

    mbedtls = components.get("mbedtls", {})
    if not CPE.match(mbedtls.get("cpe", "")) or mbedtls["cpe"].split(":")[5] != mbedtls.get("version"):
        faults.append(f"Mbed TLS: no CPE 2.3 name of its version: {mbedtls.get('cpe')}")
    if not re.match(r"^pkg:deb/debian/mbedtls@\d+\.\d+\.\d+-\S+\?arch=source$", mbedtls.get("purl", "")):
        faults.append(f"Mbed TLS: no Debian source package URL: {mbedtls.get('purl')}")
    sources = [r for r in mbedtls.get("externalReferences", []) if r["type"] == "source-distribution"]
    if not sources or not any(h["alg"] == "SHA-256" for h in sources[0].get("hashes", [])):
        faults.append("Mbed TLS: no SHA-256 of its source archive")
    if mbedtls.get("licenses") != [{"expression": "Apache-2.0 OR GPL-2.0-or-later"}]:
        faults.append("Mbed TLS: licence is not Apache-2.0 OR GPL-2.0-or-later")

    for name in ("libstdc++", "libgcc"):
        runtime = components.get(name, {})
        if not re.match(r"^\d+\.\d+\.\d+-", runtime.get("version", "")):
            faults.append(f"{name}: no Debian package version: {runtime.get('version')}")
        if runtime.get("licenses") != [{"expression": GCC_RUNTIME_LICENSE}]:
            faults.append(f"{name}: licence is not {GCC_RUNTIME_LICENSE}")

    glibc = components.get("glibc", {})
    shipped = {p["name"]: p["value"] for p in glibc.get("properties", [])}
    if glibc.get("scope") != "required" or shipped.get("usage-agent:shipped") != "false" \
            or shipped.get("usage-agent:version-range") != "vers:generic/>=2.17":
        faults.append("glibc: not marked required, 2.17 or newer, and not shipped")

    graph = {d["ref"]: set(d.get("dependsOn", [])) for d in bom.get("dependencies", [])}
    refs = set(components) | {agent.get("bom-ref")}
    if set(graph) != refs or any(not targets <= refs for targets in graph.values()):
        faults.append("the dependency graph does not join exactly the components named")
    if graph.get(agent.get("bom-ref")) != set(components):
        faults.append("the agent does not depend on every component")
    return faults


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    schema_dir, unpacked = argv[1:]
    path = os.path.join(unpacked, "usage-agent.cdx.json")
    with open(path, encoding="utf-8") as stream:
        bom = json.load(stream)
    faults = [f"schema: {error.message} at /{'/'.join(map(str, error.absolute_path))}"
              for error in load_validator(schema_dir).iter_errors(bom)]
    if not faults:
        faults = content_faults(bom, os.path.join(unpacked, "usage-agent"))
    for fault in faults:
        sys.stderr.write(f"{path}: {fault}\n")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
