#!/usr/bin/python3
"""tchost's documents for scripts and CI, as a script reads them.

Every command's --json document, on every sample and fixture machine and on the suite's
prompting component, is validated against the JSON Schema shipped for that command; every
check's --junit report is read with junitparser, as CI servers read it. Exits 77 (skipped)
where jsonschema or junitparser is not installed.

Usage: tchost_documents_test.py TCHOST FIREWIRE_PLUGIN PROMPTING_PLUGIN SOURCE_DIR
"""

import concurrent.futures
import glob
import json
import os
import subprocess
import sys
import tempfile

try:
    import jsonschema
    import junitparser
except ImportError as missing:
    print(f"skipped: {missing.name} is not installed (scripts/bootstrap test)")
    sys.exit(77)

TCHOST, FIREWIRE, PROMPTING, SOURCE = sys.argv[1:5]
SCHEMAS = os.path.join(SOURCE, "packaging", "schemas")
failures = []


def fail(what):
    failures.append(what)


def load_schemas():
    store = {}
    for path in glob.glob(os.path.join(SCHEMAS, "tchost-*.schema.json")):
        with open(path, encoding="utf-8") as file:
            schema = json.load(file)
        jsonschema.Draft7Validator.check_schema(schema)
        store[schema["$id"]] = schema
    return store


STORE = load_schemas()


def validator(name):
    schema = STORE["urn:tcfirewire:tchost:" + name]
    resolver = jsonschema.RefResolver.from_schema(schema, store=STORE)
    return jsonschema.Draft7Validator(schema, resolver=resolver)


VALIDATORS = {name.rsplit(":", 1)[1]: validator(name.rsplit(":", 1)[1]) for name in STORE}


def run(arguments, scratch):
    environment = {k: v for k, v in os.environ.items() if not k.startswith("LC_")}
    environment.update({"LC_ALL": "C.UTF-8", "TMPDIR": scratch, "TCHOST_PLUGIN_FAST": "1"})
    environment.pop("LANGUAGE", None)
    environment.pop("ZENTRIXWRITEDIR", None)
    done = subprocess.run([TCHOST] + arguments, cwd=scratch, env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def check_document(arguments, scratch):
    status, out, err = run(arguments, scratch)
    label = " ".join(os.path.basename(a) if a.startswith("/") else a for a in arguments)
    try:
        document = json.loads(out.decode("utf-8"))
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        fail(f"{label}: not one JSON document ({error}): {out[:200]!r} {err[-300:]!r}")
        return None
    if document.get("exitStatus") != status:
        fail(f"{label}: exitStatus {document.get('exitStatus')} but tchost exited {status}")
    name = document.get("command") or "usage"
    if name not in VALIDATORS:
        fail(f"{label}: no schema for the command {name!r}")
        return document
    for error in VALIDATORS[name].iter_errors(document):
        path = "/".join(str(p) for p in error.absolute_path)
        fail(f"{label}: {path}: {error.message}")
    return document


def check_junit(path, label, devices):
    try:
        report = junitparser.JUnitXml.fromfile(path)
    except Exception as error:  # any reason it cannot be read is a failure of the report
        fail(f"{label}: the JUnit report cannot be read: {error}")
        return
    suites = list(report) if isinstance(report, junitparser.JUnitXml) else [report]
    if not suites:
        fail(f"{label}: the JUnit report has no test suite")
    for suite in suites:
        if not suite.timestamp or not suite.hostname:
            fail(f"{label}: the test suite has no timestamp or hostname")
        seen = set()
        for case in suite:
            if (case.classname, case.name) in seen:
                fail(f"{label}: test case {case.classname} {case.name} appears twice")
            seen.add((case.classname, case.name))
            device = case.classname.rsplit(".", 1)[-1]
            if device not in devices:
                fail(f"{label}: classname {case.classname} names no device of {devices}")
            for result in case.result:
                if "Ran on CPU" in (result.message or ""):
                    fail(f"{label}: {case.name}: the message keeps the CPU line: {result.message}")


def machine_jobs(machine, scratch):
    identify = check_document([FIREWIRE, "identify", "--json", "--machine", machine], scratch)
    devices = [d["name"] for d in (identify or {}).get("devices", [])]
    report = os.path.join(scratch, os.path.basename(machine) + ".xml")
    check_document([FIREWIRE, "check", "--json", "--junit", report, "--machine", machine],
                   scratch)
    if os.path.exists(report):
        check_junit(report, os.path.basename(machine), devices)
    elif devices:
        fail(f"{machine}: check wrote no JUnit report")
    for device in (identify or {}).get("devices", []):
        for command in ("diagnose", "topology"):
            check_document([FIREWIRE, command, device["name"], "--json", "--machine", machine],
                           scratch)
        for test in device["tests"]:
            check_document([FIREWIRE, "run", device["name"], test["name"], "--json",
                            "--machine", machine], scratch)


def main():
    machines = sorted(glob.glob(os.path.join(SOURCE, "samples", "machines", "*")) +
                      glob.glob(os.path.join(SOURCE, "tests", "fixtures", "machines", "*")))
    machines = [m for m in machines if os.path.isdir(m)]
    with tempfile.TemporaryDirectory(prefix="tc-documents.") as scratch:
        jobs = [(machine_jobs, (machine, scratch)) for machine in machines]
        jobs += [(check_document, (arguments, scratch)) for arguments in (
            [FIREWIRE, "version", "--json"],
            [FIREWIRE, "catalog", "--json"],
            [PROMPTING, "catalog", "--json"],
            [PROMPTING, "identify", "--json"],
            [PROMPTING, "check", "--json"],
            [PROMPTING, "diagnose", "promptDevice0", "--json"],
            [PROMPTING, "run", "promptDevice0", "QuickTest", "--json"],
            [PROMPTING, "run", "noDevice0", "QuickTest", "--json"],
            [FIREWIRE, "check", "--frobnicate", "--json"],
            [FIREWIRE, "catalog", "--json", "--xml"],
        )]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for future in [pool.submit(job, *arguments) for job, arguments in jobs]:
                future.result()
        prompting_report = os.path.join(scratch, "prompting.xml")
        run([PROMPTING, "check", "--junit", prompting_report], scratch)
        check_junit(prompting_report, "prompting", ["promptDevice0"])
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(machines)} machines; {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
