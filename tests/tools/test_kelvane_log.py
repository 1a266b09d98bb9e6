#!/usr/bin/env python3
"""tools/kelvane-log on the Run logs the real Kelvane.exe wrote under Wine in
this test run (kept by the end-to-end tests, one machine folder per test), and
on damaged copies of them.

    KELVANE_RUN_LOGS=build/test/tests/work/run-logs python3 tests/tools/test_kelvane_log.py
"""

import csv
import io
import itertools
import json
import os
import pty
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOL = os.path.join(SOURCE, "tools", "kelvane-log")
RUN_LOGS = os.environ.get("KELVANE_RUN_LOGS",
                          os.path.join(SOURCE, "build", "test", "tests", "work", "run-logs"))
# The kit's one-file reader and its page, as the build made them.
KIT = os.environ.get("KELVANE_KIT", os.path.join(SOURCE, "build", "test", "release", "kit"))

NATIVE = "HKLM\\SOFTWARE\\Microsoft\\Office\\16.0\\Common\\OEM"
WOW64 = "HKLM\\SOFTWARE\\Wow6432Node\\Microsoft\\Office\\16.0\\Common\\OEM"
IDENTITY = {"serial": "SN-0042", "build_id": "12#SABA34", "feature_byte": "FB-7", "loc": "ABA"}
NO_IDENTITY = {"serial": None, "build_id": None, "feature_byte": None, "loc": None}
KEPT = [{"key": NATIVE, "before": "OEMTA", "action": "kept", "after": None},
        {"key": WOW64, "before": "OEMTA", "action": "kept", "after": None}]


def passed(marker, views=KEPT, **identity):
    return dict(IDENTITY, outcome="PASS", failed=None, views=views, marker=marker, **identity)


# What each end-to-end test set up, so what its kept log must read as: one
# dict per run. Every outcome and every failure the real program logs here.
EXPECTED = {
    "KelvaneRun.sets_both_views_and_deploys_the_marker": [passed("copied", views=[
        {"key": NATIVE, "before": "", "action": "overwritten", "after": "OEMTA"},
        {"key": WOW64, "before": "", "action": "overwritten", "after": "OEMTA"}])],
    "KelvaneRun.leaves_correct_views_alone_and_a_second_run_appends_and_overwrites_the_marker":
        [passed("copied"), passed("copied")],
    "KelvaneRun.logs_a_missing_marker_behind_the_pass_token": [passed("source missing")],
    "KelvaneRun.logs_a_failed_copy_onto_a_locked_marker": [passed("copy failed")],
    "KelvaneRun.ends_without_a_result_when_office_is_absent": [
        dict(IDENTITY, outcome="OFFICE-ABSENT", failed=None, views=[], marker=None)],
    "KelvaneRun.skips_japanese_machines_before_the_registry_and_the_marker": [
        dict(IDENTITY, build_id="12#SACF34", loc="ACF", outcome="SKIP", failed=None, views=[], marker=None)],
    "KelvaneFaults.each_failing_wmi_step_fails_the_run_with_its_code": [
        dict(NO_IDENTITY, outcome="FAIL", failed="serial number query", views=[], marker=None)],
    "KelvaneFaults.a_failing_setting_query_stops_the_later_ones": [
        dict(NO_IDENTITY, outcome="FAIL", failed="Feature Byte query", views=[], marker=None)],
    "KelvaneFaults.a_write_that_does_not_take_effect_fails_the_run": [
        dict(IDENTITY, outcome="FAIL", failed="registry 32-bit view", marker=None, views=[
            KEPT[0], {"key": WOW64, "before": "", "action": "overwritten", "after": ""}])],
    "KelvaneFaults.firmware_values_are_shown_within_79_characters": [
        dict(serial="A,", build_id="9#SABJ", feature_byte="FB-7", loc="ABJ", outcome="SKIP", failed=None,
             views=[], marker=None)],
    "KelvaneFaults.odd_registry_values_are_shown_as_bounded_text_and_replaced": [passed("copied", views=[
        {"key": NATIVE, "before": "oemta", "action": "overwritten", "after": "OEMTA"}, KEPT[1]])],
    # The marker's path does not fit its 260-unit entry: the entry is cut.
    "KelvaneFaults.a_program_path_near_the_limit_stays_within_its_buffers": [passed("source missing")],
    "KelvaneFaults.logs_to_the_system_folder_only_when_it_is_a_folder": [passed("copied")],
    "KelvaneFaults.logs_to_the_system_folder_only_when_it_is_a_folder.system": [passed("copied")],
    "KelvaneFaults.reads_through_the_platforms_own_wmi_and_fails_a_namespace_it_lacks": [
        dict(NO_IDENTITY, outcome="FAIL", failed="Build ID query", views=[], marker=None)],
    "KelvaneRun.loads_no_dll_planted_beside_the_program": [passed("copied")],
    "KelvaneRun.a_process_holding_the_log_turn_delays_the_run_by_at_most_its_allowance": [passed("copied")],
}
STRESS = "KelvaneStress.eight_overlapping_runs_lose_no_entry.system"
# Twelve runs at once, six of them Japanese, round after round: a log each.
TWELVE = "KelvaneStress.twelve_runs_at_once_half_of_them_japanese.round-"

HEADER = re.compile(r"={32} (\d\d/\d\d/\d\d) (\d\d:\d\d:\d\d) ={40}\r\n")


def twelve_at_once():
    return sorted(machine for machine in os.listdir(RUN_LOGS) if machine.startswith(TWELVE))


def log_of(machine):
    return os.path.join(RUN_LOGS, machine, "Kelvane.log")


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def utf16(text):
    return text.encode("utf-16-le")


def run_tool(*paths, fmt=None, user=None):
    """stdout, stderr and exit code of the tool, run as Windows would run it
    (through the interpreter: no shebang there), as user if given."""
    options = ["--format", fmt] if fmt else []
    command = [sys.executable, TOOL]
    if user is not None:
        # Another user may not reach this interpreter or checkout: the
        # system's, and a copy of the tools beside the first PATH.
        tools = shutil.copytree(os.path.dirname(TOOL), os.path.join(os.path.dirname(paths[0]), "tools"),
                                ignore=shutil.ignore_patterns("__pycache__"))
        command = ["/usr/bin/python3", os.path.join(tools, "kelvane-log")]
    done = subprocess.run(command + options + list(paths), user=user,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    return done.stdout.decode("utf-8"), done.stderr.decode("utf-8"), done.returncode


def records(*paths, user=None):
    out, err, code = run_tool(*paths, fmt="jsonl", user=user)
    return [json.loads(line) for line in out.splitlines()], err, code


def setUpModule():
    # Without the logs the end-to-end tests keep, nothing here would be tested.
    missing = [machine for machine in list(EXPECTED) + [STRESS] if not os.path.isfile(log_of(machine))]
    if missing:
        raise RuntimeError("no Run log kept by the end-to-end tests in %s for: %s (run kelvane_e2e_test first)"
                           % (RUN_LOGS, ", ".join(missing)))


class RealLogs(unittest.TestCase):
    def test_every_outcome_reads_as_the_run_was_set_up(self):
        outcomes = set()
        for machine, expected in EXPECTED.items():
            path = log_of(machine)
            got, err, code = records(path)
            self.assertEqual((err, code), ("", 0), machine)
            text = read_bytes(path).decode("utf-16-le")
            headers = [m.groups() for m in HEADER.finditer(text)]
            self.assertEqual(len(got), len(expected), machine)
            for index, (record, want) in enumerate(zip(got, expected), start=1):
                self.assertEqual(record["file"], path)
                self.assertEqual(record["run"], index)
                self.assertEqual((record["date"], record["time"]), headers[index - 1], machine)
                self.assertFalse(record["interleaved"], machine)
                self.assertEqual({field: record[field] for field in want}, want, machine)
                outcomes.add(record["outcome"])
        self.assertEqual(outcomes, {"PASS", "FAIL", "SKIP", "OFFICE-ABSENT"})

    def test_folders_are_searched_for_logs_in_any_case_and_the_three_formats_agree(self):
        with tempfile.TemporaryDirectory() as tmp:
            shutil.copytree(RUN_LOGS, os.path.join(tmp, "line 4"))
            shouted = os.path.join(tmp, "line 5", "PC-17", "Logs")
            os.makedirs(shouted)
            shutil.copy(log_of(STRESS), os.path.join(shouted, "KELVANE.LOG"))
            shutil.copy(log_of(STRESS), os.path.join(shouted, "Kelvane.log.bak"))
            got, err, code = records(tmp)
            self.assertEqual((err, code), ("", 0))
            files = [record["file"] for record in got]
            self.assertEqual(sorted(set(files)), sorted(
                [os.path.join(tmp, "line 4", machine, "Kelvane.log")
                 for machine in list(EXPECTED) + [STRESS] + twelve_at_once()]
                + [os.path.join(shouted, "KELVANE.LOG")]))
            self.assertEqual(files, sorted(files, key=os.path.dirname), "file order, then run order")

            out, err, code = run_tool(tmp, fmt="csv")
            self.assertEqual((err, code), ("", 0))
            rows = list(csv.DictReader(io.StringIO(out, newline="")))
            self.assertEqual(len(rows), len(got))
            for row, record in zip(rows, got):
                self.assertEqual(list(row), list(record))
                for field, value in record.items():
                    if field == "views":
                        self.assertEqual(json.loads(row[field]), value)
                    elif field == "interleaved":
                        self.assertEqual(row[field], "true" if value else "false")
                    else:
                        self.assertEqual(row[field], "" if value is None else str(value))

            out, err, code = run_tool(tmp)  # the table, by default
            self.assertEqual((err, code), ("", 0))
            lines = out.splitlines()
            self.assertEqual(lines[0].split(), ["machine", "started", "serial", "loc", "outcome", "reason"])
            body = lines[1:1 + len(got)]
            for line, record in zip(body, got):
                folder = os.path.relpath(os.path.dirname(record["file"]), tmp)
                machine = os.path.dirname(folder) if os.path.basename(folder) == "Logs" else folder
                self.assertTrue(line.startswith(machine + " "), line)
                self.assertIn(" %s  " % record["started"].replace("T", " "), line)
                self.assertEqual(record["started"], "20%s-%s-%sT%s" % (record["date"][6:], record["date"][:2],
                                                                       record["date"][3:5], record["time"]))
                self.assertIn(record["outcome"], line.split())
            self.assertEqual(lines[1 + len(got)], "")
            self.assertEqual(lines[2 + len(got)], "%d runs" % len(got))
            counts = dict(line.strip().rsplit(None, 1) for line in lines[3 + len(got):] if line.startswith("  "))
            for outcome in ("PASS", "FAIL", "SKIP", "OFFICE-ABSENT"):
                self.assertEqual(int(counts[outcome]), sum(r["outcome"] == outcome for r in got), outcome)
            for reason in ("serial number query", "Feature Byte query", "registry 32-bit view"):
                self.assertEqual(int(counts[reason]), sum(r["failed"] == reason for r in got), reason)

    def test_overlapping_runs_are_marked_not_guessed(self):
        path = log_of(STRESS)
        text = read_bytes(path).decode("utf-16-le")
        got, err, code = records(path)
        self.assertEqual((err, code), ("", 0))
        self.assertEqual(len(got), 8)
        self.assertEqual({record["outcome"] for record in got}, {"PASS"}, "eight runs, eight PASS tokens")
        serials = [record["serial"] for record in got if record["serial"] is not None]
        self.assertEqual(len(serials), len(set(serials)), "each run has a serial number of its own")
        for record in got:
            if not record["interleaved"]:
                self.assertRegex(record["serial"], r"^RUN-\d$")
                self.assertEqual(len(record["views"]), 2)
        # Two headers with no verdict between them: the runs overlapped.
        if re.search(r"={40}\r\n(?:(?!Result=)[^=])*={32} ", text):
            self.assertTrue(any(record["interleaved"] for record in got))

    def test_twelve_runs_at_once_give_the_verdicts_they_logged_however_they_took_turns(self):
        rounds = [log_of(machine) for machine in twelve_at_once()]
        self.assertTrue(rounds, "no log of twelve runs at once in %s (run kelvane_e2e_test first)" % RUN_LOGS)
        got, err, code = records(*rounds)
        self.assertEqual((err, code), ("", 0))
        for path in rounds:
            logged = re.findall(r"Result=(PASS|SKIP)", read_bytes(path).decode("utf-16-le"))
            self.assertEqual(sorted(logged), ["PASS"] * 6 + ["SKIP"] * 6, path)
            self.assertEqual(sorted(record["outcome"] for record in got if record["file"] == path), sorted(logged), path)


class InTemporaryFolder(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def write(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as file:
            file.write(data)
        return path


class DamagedLogs(InTemporaryFolder):
    def test_a_cut_log_gives_what_is_whole_and_says_where_it_was_cut(self):
        last_entries = {
            "KelvaneRun.sets_both_views_and_deploys_the_marker": "Copy file successful with return code: 1\r\n",
            "KelvaneFaults.each_failing_wmi_step_fails_the_run_with_its_code": "Result=FAIL",
            "KelvaneRun.skips_japanese_machines_before_the_registry_and_the_marker": "Result=SKIP",
            "KelvaneRun.ends_without_a_result_when_office_is_absent": "Not found Office reg key, skip and exit.\r\n",
            "KelvaneRun.leaves_correct_views_alone_and_a_second_run_appends_and_overwrites_the_marker":
                "Copy file successful with return code: 1\r\n",
        }
        for machine, last in last_entries.items():
            data = read_bytes(log_of(machine))
            whole, _, _ = records(log_of(machine))
            start = data.rindex(utf16(last))
            self.assertEqual(start + len(utf16(last)), len(data), machine)
            for name, damaged, offset in (("cut", data[:start + 10], start),
                                          ("odd", data + b"\x3d", len(data)),
                                          ("cut-odd", data[:start + 9], start)):
                path = self.write(name + ".log", damaged)
                got, err, code = records(path)
                self.assertEqual(code, 0, machine)
                self.assertIn("kelvane-log: warning: %s: byte %d: " % (path, offset), err, machine)
                self.assertEqual(len(got), len(whole), machine)
                self.assertEqual(got[:-1], [dict(r, file=path) for r in whole[:-1]], "earlier runs are whole")
                self.assertEqual(got[-1]["outcome"], "INCOMPLETE", (machine, name))
                for field in ("date", "time", "serial", "build_id", "feature_byte", "loc", "failed"):
                    self.assertEqual(got[-1][field], whole[-1][field], (machine, name, field))

    def test_a_log_that_ends_between_entries_ends_its_run_incomplete(self):
        data = read_bytes(log_of("KelvaneRun.sets_both_views_and_deploys_the_marker"))

        def upto(entry, last=False):
            at = (data.rindex if last else data.index)(utf16(entry))
            return data[:at + len(utf16(entry))]

        for cut, outcome, views in ((upto("LOC=[ABA]\r\n"), "INCOMPLETE", 0),
                                    (upto(WOW64 + "\r\n"), "INCOMPLETE", 1),
                                    (upto("Registry before write: []\r\n", last=True), "INCOMPLETE", 2),
                                    (upto("Result=PASS"), "PASS", 2)):
            got, err, code = records(self.write("Kelvane.log", cut))
            self.assertEqual((err, code), ("", 0), "every entry is whole")
            self.assertEqual([(r["outcome"], len(r["views"]), r["marker"]) for r in got], [(outcome, views, None)])
            self.assertEqual(got[0]["serial"], "SN-0042")
            if views == 2 and outcome == "INCOMPLETE":
                # The value was read, but the log ends before what was done with it.
                self.assertEqual(got[0]["views"][1], {"key": WOW64, "before": "", "action": None, "after": None})

    def test_concatenated_logs_read_as_one_machine_s_history(self):
        parts = ["KelvaneRun.sets_both_views_and_deploys_the_marker",
                 "KelvaneFaults.a_write_that_does_not_take_effect_fails_the_run",
                 "KelvaneRun.ends_without_a_result_when_office_is_absent",
                 "KelvaneFaults.each_failing_wmi_step_fails_the_run_with_its_code",
                 "KelvaneRun.skips_japanese_machines_before_the_registry_and_the_marker",
                 "KelvaneRun.logs_a_missing_marker_behind_the_pass_token"]
        singles = [records(log_of(machine))[0][0] for machine in parts]
        path = self.write("Kelvane.log", b"".join(read_bytes(log_of(machine)) for machine in parts))
        got, err, code = records(path)
        self.assertEqual((err, code), ("", 0))
        self.assertEqual(got, [dict(single, file=path, run=index) for index, single in enumerate(singles, start=1)])

        # A power loss mid-entry, then the next start's run: the cut run is
        # INCOMPLETE, the next one whole.
        passing = read_bytes(log_of(parts[0]))
        cut = passing[:passing.index(utf16("Registry before write")) + 14]
        path = self.write("Kelvane.log", cut + read_bytes(log_of(parts[3])))
        got, err, code = records(path)
        self.assertEqual(code, 0)
        self.assertIn("kelvane-log: warning: %s: byte %d: " % (path, len(cut) - 14), err)
        self.assertEqual([(r["outcome"], r["interleaved"]) for r in got], [("INCOMPLETE", False), ("FAIL", False)])
        self.assertEqual(got[0]["views"], [])
        self.assertEqual(got[1]["failed"], "serial number query")

        # A run that starts between another's PASS token and its marker
        # entries: only a run that has passed logs them, so they are the
        # first run's, and both runs are marked.
        failing = read_bytes(log_of(parts[3]))
        header_end = HEADER.match(failing.decode("utf-16-le")).end() * 2
        token_end = passing.index(utf16("Result=PASS")) + len(utf16("Result=PASS"))
        path = self.write("Kelvane.log", passing[:token_end] + failing[:header_end] + passing[token_end:]
                          + failing[header_end:])
        got, err, code = records(path)
        self.assertEqual((err, code), ("", 0))
        self.assertEqual([(r["outcome"], r["marker"], r["interleaved"]) for r in got],
                         [("PASS", "copied", True), ("FAIL", None, True)])
        self.assertEqual(got[1]["failed"], "serial number query")

        # A run that stops between entries before its verdict, and a run after
        # it: two headers before a verdict, but what follows the second is
        # the course of one run alone, so the first was cut off.
        stopped = passing[:passing.index(utf16("Setup the registry key!"))]
        path = self.write("Kelvane.log", stopped + passing)
        got, err, code = records(path)
        self.assertEqual((err, code), ("", 0))
        self.assertEqual([(r["outcome"], r["interleaved"]) for r in got], [("INCOMPLETE", False), ("PASS", False)])
        self.assertEqual(got[0]["serial"], "SN-0042", "logged before the second run began")
        self.assertEqual(got[1], dict(singles[0], file=path, run=2))

    def test_files_that_are_not_run_logs_are_named_and_the_rest_still_read(self):
        data = read_bytes(log_of("KelvaneRun.sets_both_views_and_deploys_the_marker"))
        text = data.decode("utf-16-le")
        bad = [self.write("utf8.log", text.encode("utf-8")[1:]),
               self.write("shifted.log", data[1:]),
               self.write("utf-16be.log", text.encode("utf-16-be")),
               self.write("notes.log", utf16("Kelvane.log of PC-17\r\n") + data),
               os.path.join(self.tmp, "no such folder")]
        good = self.write("Kelvane.log", data)
        got, err, code = records(bad[0], good, *bad[1:])
        self.assertEqual(code, 1, "the good log kept, the rest named")
        for path in bad:
            self.assertIn("kelvane-log: error: %s: " % path, err)
        # What each starts with, so that a line engineer can tell what it is.
        for opening in ("text '" + "=" * 31 + " 12/", "bytes b'\\x00=\\x00=", "UTF-16LE text 'Kelvane.log of PC-17"):
            self.assertIn("starts with " + opening, err)
        self.assertEqual(len(err.splitlines()), len(bad))
        self.assertEqual([r["file"] for r in got], [good])
        self.assertEqual(got[0]["outcome"], "PASS")


# A log's entries, each with its line end if it has one.
ENTRY = re.compile(r"Result=(?:PASS|FAIL|SKIP)|Query [A-Za-z ]+? failed|[^\r]*\r\n")
PASSING, JAPANESE, FAILING = ("KelvaneRun.sets_both_views_and_deploys_the_marker",
                              "KelvaneRun.skips_japanese_machines_before_the_registry_and_the_marker",
                              "KelvaneFaults.each_failing_wmi_step_fails_the_run_with_its_code")


def entries(machine, upto=None, cut=0):
    """The entries of a real log, up to and with the first that starts with
    upto, the last cut short by cut characters."""
    found = ENTRY.findall(read_bytes(log_of(machine)).decode("utf-16-le"))
    if upto is not None:
        found = found[:1 + next(i for i, entry in enumerate(found) if entry.startswith(upto))]
    return found[:-1] + [found[-1][:len(found[-1]) - cut]]


def at_once(*runs):
    """Runs started together, taking turns entry by entry."""
    return [run[i] for i in range(max(map(len, runs))) for run in runs if i < len(run)]


class EditedLogs(InTemporaryFolder):
    def test_edited_copies_of_real_logs_read_as_they_happened(self):
        whole = {machine: records(log_of(machine))[0][0] for machine in (PASSING, JAPANESE, FAILING)}
        passed, skipped, failed = whole[PASSING], whole[JAPANESE], whole[FAILING]
        cut_off = dict(passed, outcome="INCOMPLETE", marker=None)
        mixed = dict(NO_IDENTITY, serial="SN-0042", feature_byte="FB-7", views=[], failed=None, marker=None, interleaved=True)
        native = passed["views"][0]
        cases = [  # name, the log's text, its runs (what differs from a whole run), warning
            ("cut in the pause after a registry write, then run again",
             entries(PASSING, "incorrect") + entries(PASSING),
             [dict(cut_off, views=[dict(native, after=None)]), passed], None),
            ("cut mid-entry, then run again", entries(PASSING, "Registry after", cut=9) + entries(PASSING),
             [dict(cut_off, views=[dict(native, after=None)]), passed], "entry cut short"),
            ("cut after its PASS token, then a failing run", entries(PASSING, "Result=") + entries(FAILING),
             [dict(passed, marker=None), failed], None),
            ("every run cut off", entries(PASSING, "LOC=") + entries(PASSING, "HKLM") + entries(JAPANESE, "Serial"),
             [dict(cut_off, views=[])] * 2 + [dict(NO_IDENTITY, serial="SN-0042", outcome="INCOMPLETE", interleaved=False)], None),
            ("twelve at once, six passing and six Japanese", at_once(*[entries(PASSING), entries(JAPANESE)] * 6),
             [dict(mixed, outcome="SKIP")] * 6 + [dict(mixed, outcome="PASS", marker="copied")] * 6, None),
            ("two at once, one failing a query", at_once(entries(PASSING), entries(FAILING)),
              [dict(mixed, serial=None, feature_byte=None, outcome="FAIL", failed="serial number query"),
              dict(mixed, serial=None, feature_byte=None, outcome="PASS", marker="copied")], None),
            ("a run whole within another's pause", entries(PASSING, "incorrect") + entries(PASSING)
             + entries(PASSING)[len(entries(PASSING, "incorrect")):],
             [dict(passed, views=[dict(native, after=None)], interleaved=True), dict(passed, views=[], interleaved=True)],
             None),
            ("two at once cut off, then run again",
             at_once(entries(PASSING, "HKLM"), entries(PASSING, "LOC")) + entries(PASSING),
             [dict(mixed, build_id="12#SABA34", loc="ABA", outcome="INCOMPLETE")] * 2 + [passed], None),
            ("two at once, then run again", at_once(entries(PASSING), entries(JAPANESE)) + entries(FAILING),
             [dict(mixed, outcome="SKIP"), dict(mixed, outcome="PASS", marker="copied"), failed], None),
            # The first run's verdict is logged among the others': it was not cut off.
            ("twelve at once, the first slow, the second whole before the rest",
             entries(PASSING, "=") + entries(PASSING)
             + at_once(*[entries(JAPANESE)] * 6 + [entries(PASSING)] * 4 + [entries(PASSING)[1:]]),
             [dict(mixed, outcome="PASS", marker="copied")] + [dict(mixed, outcome="SKIP")] * 6
             + [dict(mixed, outcome="PASS", marker="copied")] * 5, None),
            ("twelve at once, the first slow, a Japanese second whole before the rest",
             entries(PASSING, "=") + entries(JAPANESE)
             + at_once(*[entries(JAPANESE)] * 5 + [entries(PASSING)] * 5 + [entries(PASSING)[1:]]),
             [dict(mixed, outcome="SKIP")] * 6 + [dict(mixed, outcome="PASS", marker="copied")] * 6, None),
            ("forty at once: past 32, mixed without looking further", at_once(*[entries(PASSING)] * 40),
             [dict(mixed, build_id="12#SABA34", loc="ABA", outcome="PASS", marker="copied")] * 40,
             "more than 32 runs open at once"),
        ]
        for name, log, runs, warning in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, "Kelvane.log")
                with open(path, "wb") as file:
                    file.write(utf16("".join(log)))
                got, err, code = records(path)
                self.assertEqual(code, 0)
                self.assertEqual(len(err.splitlines()), 1 if warning else 0, err)
                self.assertIn(warning or "", err)
                self.assertEqual([{field: record[field] for field in run if field not in ("file", "run", "date", "time")}
                                  for record, run in zip(got, runs)],
                                 [{field: run[field] for field in run if field not in ("file", "run", "date", "time")}
                                  for run in runs])
                self.assertEqual(len(got), len(runs))

    def test_re_saved_empty_and_symlinked_logs_and_unreadable_folders(self):
        data = read_bytes(log_of(PASSING))
        text = data.decode("utf-16-le")
        want = records(log_of(PASSING))[0]
        saved = {"UTF-16LE with a byte-order mark": b"\xff\xfe" + data,
                 "UTF-8 with a byte-order mark": b"\xef\xbb\xbf" + text.encode("utf-8"),
                 "UTF-8 without a byte-order mark": text.encode("utf-8"), "empty file": b""}
        os.makedirs(os.path.join(self.tmp, "line"))
        for what, content in saved.items():
            # One machine folder is a link to a folder elsewhere.
            machine = os.path.join(self.tmp, "elsewhere" if content.startswith(b"\xff") else "line", what)
            os.makedirs(os.path.join(machine, "Logs"))
            with open(os.path.join(machine, "Logs", "Kelvane.log"), "wb") as file:
                file.write(content)
            if not machine.startswith(os.path.join(self.tmp, "line")):
                os.symlink(machine, os.path.join(self.tmp, "line", what))
        # A link back up (a loop) and a second way to a machine: each log once.
        os.symlink(os.path.join(self.tmp, "line"), os.path.join(self.tmp, "line", "empty file", "up"))
        os.symlink(os.path.join(self.tmp, "line", "empty file"), os.path.join(self.tmp, "line", "z: the same"))
        os.makedirs(os.path.join(self.tmp, "line", "locked", "Logs"))
        os.chmod(os.path.join(self.tmp, "line", "locked"), 0)
        os.chmod(self.tmp, 0o755)
        # Root reads any folder: the tool runs as nobody then.
        got, err, code = records(os.path.join(self.tmp, "line"), user=65534 if os.geteuid() == 0 else None)
        os.chmod(os.path.join(self.tmp, "line", "locked"), 0o755)
        self.assertEqual(code, 1, "a folder not read")
        for what, content in saved.items():
            path = os.path.join(self.tmp, "line", what, "Logs", "Kelvane.log")
            self.assertIn("kelvane-log: warning: %s: %s" % (path, what if not content else "read as " + what), err)
            self.assertEqual([r for r in got if r["file"] == path], [dict(r, file=path) for r in want] if content else [])
        self.assertIn("kelvane-log: error: %s: folder not read: " % os.path.join(self.tmp, "line", "locked"), err)
        self.assertEqual((len(got), len(err.splitlines())), (3, 5))


# What a user types where a database goes, with a password in it that no message may show.
CONNECTION_STRINGS = ("PostgreSQL://gatherer:Secr3t@nowhere.invalid/db", "postgressql://g:Secr3t@nowhere.invalid/db",
                      "host=/nowhere dbname=fleet user=qa password=Secr3t", "password='Sec\\'r3t' host=/nowhere",
                      "postgres://qa@nowhere.invalid/db?password=Secr3t", "ftp://qa:Secr3t@nowhere.invalid/db")


class AsAScheduler(InTemporaryFolder):
    """What a nightly job meets: exit codes, messages and the output file."""

    def tool(self, *arguments, stdout=subprocess.PIPE, python=sys.executable):
        done = subprocess.run([python, TOOL] + list(arguments), stdout=stdout, stderr=subprocess.PIPE, timeout=120)
        return (done.stdout or b"").decode("utf-8"), done.stderr.decode("utf-8"), done.returncode

    def test_each_exit_code_says_what_happened_and_the_output_file_is_replaced_only_by_a_whole_night(self):
        from test_fleet_report import stopped
        page, fleet, held = (os.path.join(self.tmp, name) for name in ("fleet.html", "fleet.sqlite", "held.sqlite"))
        not_a_log = self.write("notes.log", b"not a log")
        missing, refused = os.path.join(self.tmp, "unmounted"), self.write("refused.sqlite", b"a text file, " * 100)
        self.assertEqual(self.tool("--into", held, RUN_LOGS)[2], 0)
        holder = subprocess.Popen([sys.executable, "-c", "import sqlite3, sys; db = sqlite3.connect(sys.argv[1],"
                                   " isolation_level=None); db.execute('BEGIN EXCLUSIVE'); print(); sys.stdin.read()",
                                   held], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.stdin.close)
        holder.stdout.readline()
        with open("/dev/full", "wb") as full:
            # What happened, the arguments (-o FILE added where the output is a page), the exit code, what is said.
            for what, arguments, code, says in (
                    ("all read", ["--format", "html", RUN_LOGS], 0, ""),
                    ("all kept", ["--into", fleet, RUN_LOGS], 0, "new, 0 updated, "),
                    ("one log unreadable", ["--format", "html", RUN_LOGS, not_a_log], 1, not_a_log + ": "),
                    ("one log unreadable, the rest kept", ["--into", fleet, not_a_log, RUN_LOGS], 1, "0 new, "),
                    ("no log read at all", ["--format", "html", missing], 2, missing + ": no such file or folder\n"),
                    ("no such database", ["--from", missing, "--format", "html"], 2, missing + ": no such file\n"),
                    ("database refused", ["--into", refused, RUN_LOGS], 2, "not a SQLite database"),
                    ("busy", ["--into", held, "--wait", "0.5", RUN_LOGS], 2,
                     held + ": busy: another process held it for 0 s; nothing kept\n"),
                    ("busy, read", ["--from", held, "--wait", "0", "--format", "html"], 2, "held it for 0 s; nothing read"),
                    ("output unwritable", ["--format", "jsonl", RUN_LOGS], 2,
                     "kelvane-log: error: standard output: No space left on device\n"),
                    ("output folder missing", ["--format", "html", RUN_LOGS, "-o", os.path.join(missing, "p.html")], 2,
                     "unmounted/p.html: No such file or directory\n"),
                    ("an option that does not apply", ["--into", fleet, "--format", "html", RUN_LOGS], 2,
                     "--format and --output do not apply"),
                    ("an abbreviation", ["--form", "csv", "--from", fleet], 2, "unrecognized arguments: --form"),
                    ("--wait without SQLite", ["--wait", "1", RUN_LOGS], 2, "--wait applies to a SQLite database"),
                    ("interrupted", ["--into", fleet, RUN_LOGS, not_a_log], 130, "interrupted; the database is as it was")):
                with open(page, "w") as yesterday:
                    yesterday.write("yesterday")
                if what == "interrupted":
                    with stopped(*arguments) as child:
                        child.send_signal(signal.SIGINT)
                        got = ("", child.communicate(timeout=60)[1].decode("utf-8"), child.returncode)
                elif what == "output unwritable":
                    got = self.tool(*arguments, stdout=full)
                else:
                    got = self.tool(*(arguments + ["-o", page] if "html" in arguments and "-o" not in arguments
                                      else arguments))
                self.assertEqual(got[2], code, (what, got))
                self.assertIn(says, got[1], what)
                self.assertNotIn("Traceback", got[1], what)
                with open(page) as output:
                    self.assertEqual(output.read() == "yesterday", "html" not in arguments or code not in (0, 1), what)
        self.assertEqual([name for name in os.listdir(self.tmp) if name.endswith(".partial")], [], "nothing left")

    def test_passwords_never_show_in_any_connection_string_on_any_interpreter(self):
        pythons = [sys.executable] + ["/usr/bin/python3"] * os.path.exists("/usr/bin/python3")
        for python, string, option in itertools.product(pythons, CONNECTION_STRINGS, ("--from", "--into")):
            out, err, code = self.tool(option, string, *([RUN_LOGS] if option == "--into" else []), python=python)
            self.assertEqual(code, 2, (python, string, err))
            self.assertRegex(err, r"^kelvane-log: error: \S", (python, string))
            for secret in ("Secr3t", "Sec\\'r3t", "Sec'r3t"):
                self.assertNotIn(secret, err, (python, string))

    def test_a_damaged_log_warns_once_quiet_leaves_errors_and_the_summary_and_a_busy_wait_is_said(self):
        os.makedirs(os.path.join(self.tmp, "line", "PC-1"))
        cut = self.write(os.path.join("line", "PC-1", "Kelvane.log"), read_bytes(log_of(STRESS))[:-3])
        missing, fleet = os.path.join(self.tmp, "line", "PC-2"), os.path.join(self.tmp, "fleet.sqlite")
        warnings = self.tool("--format", "jsonl", cut)[1]
        runs = len(records(cut)[0])
        self.assertIn("kelvane-log: warning: %s: " % cut, warnings)
        # Gathered: warned while it gives new runs, not when read again unchanged, again when it grew.
        self.assertEqual(self.tool("--into", fleet, cut)[1], warnings + "%d new, 0 updated, 0 unchanged\n" % runs)
        self.assertEqual(self.tool("--into", fleet, cut)[1], "0 new, 0 updated, %d unchanged\n" % runs)
        with open(cut, "ab") as log:
            log.write(b"\0" + read_bytes(log_of(PASSING)))
        said = self.tool("--into", fleet, cut)[1]
        self.assertRegex(said, r"^(kelvane-log: warning: %s: .*\n)+1 new, " % re.escape(cut))
        self.assertEqual(self.tool("--quiet", "--into", fleet, cut, missing)[1:], (
            "kelvane-log: error: %s: no such file or folder\n0 new, 0 updated, %d unchanged\n" % (missing, runs + 1),
            1))
        self.assertEqual(self.tool("--quiet", "--format", "jsonl", cut)[1], "")
        with sqlite3.connect(fleet, isolation_level=None) as holder:
            holder.execute("BEGIN EXCLUSIVE")
            terminal, tool_side = pty.openpty()
            child = subprocess.Popen([sys.executable, TOOL, "--from", fleet, "--wait", "1"], stdout=subprocess.DEVNULL,
                                     stderr=tool_side)
            os.close(tool_side)
            self.assertEqual(child.wait(timeout=60), 2)
            said = os.read(terminal, 4096).decode("utf-8")
            os.close(terminal)
        self.assertEqual(said.splitlines(), ["kelvane-log: waiting for %s: another process is writing it" % fleet,
                                             "kelvane-log: error: %s: busy: another process held it for 1 s;"
                                             " nothing read" % fleet])


def pythons(older=False):
    """Every Python of this machine's pyenv from the oldest the kit's README.txt
    says the reader runs on (or, if older, those before it), by version."""
    with open(os.path.join(KIT, "README.txt"), encoding="utf-8") as readme:
        oldest = tuple(map(int, re.search(r"Python (\d+)\.(\d+) or later", readme.read()).groups()))
    found = {}
    for version in subprocess.run(["pyenv", "versions", "--bare"], stdout=subprocess.PIPE,
                                  universal_newlines=True, check=True).stdout.split():
        if re.match(r"[23]\.\d+\.\d+$", version) and (tuple(map(int, version.split(".")[:2])) < oldest) == older:
            prefix = subprocess.run(["pyenv", "prefix", version], stdout=subprocess.PIPE, universal_newlines=True,
                                    check=True).stdout.strip()
            found[version] = os.path.join(prefix, "bin", "python")
    return oldest, found


def screen(data):
    """The lines a terminal shows for data, each as its carriage returns left it."""
    shown = []
    for line in data.replace("\r\n", "\n").split("\n"):
        cells = []
        for part in line.split("\r"):
            cells[:len(part)] = part
        shown.append("".join(cells).rstrip())
    return shown


class Shipped(InTemporaryFolder):
    def test_the_kit_s_one_file_gives_the_tool_s_bytes_on_every_python_it_supports(self):
        oldest, found = pythons()
        self.assertLessEqual(oldest, (3, 8))
        self.assertTrue({"3.%d" % minor for minor in range(oldest[1], 14)}
                        <= {version.rsplit(".", 1)[0] for version in found}, found)
        fleet = os.path.join(self.tmp, "fleet.sqlite")

        def outputs(command):
            if os.path.exists(fleet):
                os.remove(fleet)
            steps = [["--format", form, RUN_LOGS] for form in ("table", "jsonl", "csv", "html")]
            steps += [["--into", fleet, RUN_LOGS], ["--from", fleet, "--format", "jsonl"], ["--from", fleet, "--format", "html"],
                      ["--units", "--from", fleet, "--format", "jsonl"]]
            # The page says when it was made: one moment for every Python.
            return [subprocess.run(command + step, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                                   env=dict(os.environ, KELVANE_LOG_NOW="2026-12-09T07:00:00"))
                    for step in steps]

        want = [(done.stdout, done.stderr, done.returncode) for done in outputs([sys.executable, TOOL])]
        # Test PCs that logged one serial in one second began their logs alike: one log, its runs kept once.
        kept = re.fullmatch(rb"(\d+) new, 0 updated, (\d+) unchanged\n", want[4][1])
        self.assertEqual((sum(map(int, kept.groups())), want[4][2]), (len(want[1][0].splitlines()), 0), want[4])
        for version, python in sorted(found.items()):
            got = [(done.stdout, done.stderr, done.returncode) for done in
                   outputs([python, os.path.join(KIT, "kelvane-log.pyz")])]
            self.assertEqual(got, want, version)

    def test_the_kit_says_its_version_and_an_older_python_is_told_what_it_needs(self):
        with open(os.path.join(KIT, "README.txt"), encoding="utf-8") as readme:
            version = re.match(r"Kelvane (\S+)\n", readme.read()).group(1)
        pyz = os.path.join(KIT, "kelvane-log.pyz")
        self.assertEqual(subprocess.run([sys.executable, pyz, "--version"], stdout=subprocess.PIPE).stdout,
                         ("kelvane-log %s\n" % version).encode())
        _, older = pythons(older=True)
        self.assertTrue({"2.7", "3.6", "3.7"} <= {found.rsplit(".", 1)[0] for found in older}, older)
        for python, program in itertools.product(older.values(), (TOOL, pyz)):
            done = subprocess.run([python, program, "--version"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            self.assertEqual((done.stdout, done.stderr, done.returncode),
                             (b"", b"kelvane-log needs Python 3.8 or later\n", 2), python)

    def test_a_gathering_shows_its_progress_on_a_terminal_and_clears_it_for_what_it_says(self):
        shutil.copytree(RUN_LOGS, os.path.join(self.tmp, "line"))
        cut = os.path.join(self.tmp, "line", "cut", "Kelvane.log")
        os.makedirs(os.path.dirname(cut))
        with open(cut, "wb") as log:
            log.write(read_bytes(log_of(STRESS))[:-3])
        terminal, tool_side = pty.openpty()
        child = subprocess.Popen([sys.executable, TOOL, "--into", os.path.join(self.tmp, "fleet.sqlite"),
                                  os.path.join(self.tmp, "line")], stdout=subprocess.DEVNULL, stderr=tool_side)
        os.close(tool_side)
        said = b""
        while True:
            try:
                data = os.read(terminal, 4096)
            except OSError:  # the tool's side closed
                break
            if not data:
                break
            said += data
        os.close(terminal)
        self.assertEqual(child.wait(timeout=120), 0)
        said = said.decode("utf-8")
        self.assertRegex(said, r"\rkelvane-log: [\d,]+ logs read, [\d,]+ runs found, \d+ s")
        runs = len(records(os.path.join(self.tmp, "line"))[0])
        # On the screen, each warning and the summary line on a line of its own.
        # cut is a shorter copy of a log: its runs are that log's, kept once.
        shown = screen(said)
        self.assertEqual(shown[:-2] + shown[-1:], run_tool(os.path.join(self.tmp, "line"))[1].splitlines() + [""])
        kept = re.fullmatch(r"(\d+) new, 0 updated, (\d+) unchanged", shown[-2])
        self.assertEqual(sum(map(int, kept.groups())), runs, shown[-2])


if __name__ == "__main__":
    unittest.main(verbosity=2)
