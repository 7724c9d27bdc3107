#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The verdicts on the VM test's upload cases, from what the collector, nginx and tinyproxy
# received (scripts/vm-test.sh writes their logs into WORK): one PASS or FAIL line per case.
#   upload-verdicts.py WORK MAC STANDIN-CODE PROXY-PORT CASE...
import hashlib, json, sys
work, mac, code, proxy_port, cases = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:]
def lines(name):
    try:
        with open(f"{work}/{name}", errors="replace") as f:
            return [line.rstrip("\n") for line in f if line.strip()]
    except OSError:
        return []
records = [json.loads(line)["record"] for line in lines("records.jsonl")]
ran = {w[1]: w[2] for w in (line.split() for line in lines("results")) if w[0] == "RAN"}
tls_log, wrong_name_log, proxy_log = lines("nginx-tls.log"), lines("nginx-wrong-name.log"), lines("tinyproxy.log")
redirect_log = lines("nginx-redirect.log")
for case in cases:
    mine = [r for r in records if r.get("username") == case]
    problems = []
    if case not in ran:
        problems.append("never ran")
    elif ran[case] != "status=0":
        problems.append("the agent was stopped by the 45 s bound" if ran[case] == "status=143"
                        else f"the agent ended with {ran[case]}")
    if len(mine) != 1:
        problems.append(f"the collector got {len(mine)} records")
    for record in mine[:1]:
        if record.get("mac") != mac:
            problems.append(f"mac {record.get('mac')!r}, wanted {mac!r}")
        if record.get("hid") != hashlib.md5(mac.encode()).hexdigest():
            problems.append(f"hid {record.get('hid')!r} is not the MD5 of {mac!r}")
        want_sn = code if case == "ic-library-code" else ""
        if record.get("sn") != want_sn:
            problems.append(f"sn {record.get('sn')!r}, wanted {want_sn!r}")
    if case == "ic-https":
        # The agent speaks TLS 1.3 with a server that offers it.
        if len(tls_log) != 1 or not tls_log[0].startswith("TLSv1.3 POST "):
            problems.append(f"nginx with TLS logged {tls_log!r}, wanted one 'TLSv1.3 POST' line")
    if case == "ic-https-wrong-name" and wrong_name_log:
        problems.append(f"the server with the wrong name was sent {wrong_name_log!r}")
    if case == "ic-proxy" and not any("POST http://proxied.test:" in l for l in proxy_log):
        problems.append("tinyproxy logged no POST for proxied.test")
    if case == "ic-redirect" and redirect_log != ["- POST /api/usage/collect"]:
        problems.append(f"the moved collector logged {redirect_log!r}, wanted one POST it redirected")
    if mine and problems:
        problems.append(f"record {json.dumps(mine[0])}")
    print(f"PASS {case}" if not problems else f"FAIL {case}: " + "; ".join(problems))
