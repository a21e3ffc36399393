"""The service in its console mode driven over its pipe by a client of
its own (pipe_client.py): framing, order, refusals, slots, callers of
other accounts, a second service, and the stop.

Usage: pipe_e2e.py <path of quorvane-backup>
"""

import grp
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

from pipe_client import MAX_LINE, PipeClient, problem_code

PROGRAM = None


class Service:
    """A running `service -debug` on a socket of a temporary folder."""

    def __init__(self, folder, home):
        self.sock = os.path.join(folder, "pipe")
        env = dict(os.environ, QUORVANE_TARVO_HOME=home, QUORVANE_LANG="de")
        env.pop("QUORVANE_MACHINE", None)
        self.proc = subprocess.Popen(
            [PROGRAM, "service", "-debug", "-pipe", self.sock],
            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # The line comes once the pipe takes connections.
        self.line = self.proc.stdout.readline().decode()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)

    def close(self):
        self.proc.stdout.close()
        self.proc.stderr.close()

    def connect(self):
        return PipeClient(self.sock)


def as_account(uid, groups, work):
    """Runs work() in a child of another account; gives what it returns."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(r)
            os.setgroups(groups)
            os.setgid(uid)
            os.setuid(uid)
            out = json.dumps(work()).encode()
            os.write(w, out)
        finally:
            os._exit(0)
    os.close(w)
    data = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    return json.loads(data) if data else None


class PipeE2E(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="qv-service-e2e-")
        cls.home = os.path.join(cls.tmp, "home")
        os.mkdir(cls.home, 0o700)
        # The socket's folder lets other accounts reach the socket.
        cls.pipes = os.path.join(cls.tmp, "pipes")
        os.mkdir(cls.pipes)
        os.chmod(cls.tmp, 0o755)
        os.chmod(cls.pipes, 0o755)
        cls.svc = Service(cls.pipes, cls.home)
        if not cls.svc.line:
            raise RuntimeError("the service did not start: " + cls.svc.proc.stderr.read().decode())

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.svc.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_01_announces_its_pipe(self):
        self.assertEqual(self.svc.line, f"quorvane-backup-qov: Dienst im Testbetrieb an {self.svc.sock} (Strg+C beendet)\n")
        self.assertEqual(os.stat(self.svc.sock).st_mode & 0o777, 0o666)

    def test_02_state(self):
        with self.svc.connect() as c:
            a = c.call("GET", "/api/state")
            self.assertEqual(a["body"]["configured"], False)
            self.assertRegex(a["body"]["version"], r"^\d")

    def test_03_pipelined_requests_are_answered_in_order(self):
        with self.svc.connect() as c:
            lines = b"".join(PipeClient.request_line(i, "GET", "/api/state") for i in (7, 3, 9, 1))
            lines += PipeClient.request_line(5, "POST", "/api/ping")
            c.send_raw(lines)
            ids = [c.read_answer()["id"] for _ in range(5)]
            self.assertEqual(ids, [7, 3, 9, 1, 5])

    def test_04_cr_lf_line_ends(self):
        with self.svc.connect() as c:
            c.send_raw(PipeClient.request_line(4, "GET", "/api/state", end=b"\r\n"))
            a = c.read_answer()
            self.assertEqual(a["id"], 4)
            self.assertIn("body", a)

    def test_05_unknown_methods(self):
        with self.svc.connect() as c:
            self.assertEqual(problem_code(c.call("get", "/api/state")), "unknown_method")
            self.assertEqual(problem_code(c.call("GET", "/api/nothing")), "unknown_method")
            self.assertIn("body", c.call("GET", "/api/state?x=1"))

    def test_06_a_key_twice_in_the_body_keeps_the_connection(self):
        with self.svc.connect() as c:
            c.send_raw(b'{"id":2,"method":"POST","path":"/api/language","body":{"language":"en","language":"fr"}}\n')
            a = c.read_answer()
            self.assertEqual((a["id"], problem_code(a)), (2, "bad_request"))
            self.assertIn("body", c.call("GET", "/api/state"))

    def test_07_unreadable_lines_close_the_connection(self):
        for line in (b"\n", b"{not json\n", b"\r\n"):
            with self.subTest(line=line), self.svc.connect() as c:
                c.send_raw(line)
                self.assertEqual(c.read_answer(), {"id": 0, "error": {"code": "bad_request"}})
                self.assertTrue(c.closed_without_answer())
        with self.svc.connect() as c:
            self.assertIn("body", c.call("GET", "/api/state"))

    def test_08_a_line_of_the_limit_passes_and_one_byte_more_closes(self):
        def line_of(n):
            head = b'{"id":11,"method":"GET","path":"/api/state","pad":"'
            tail = b'"}'
            return head + b"x" * (n - len(head) - len(tail)) + tail

        with self.svc.connect() as c:
            exact = line_of(MAX_LINE)
            self.assertEqual(len(exact), MAX_LINE)
            c.send_raw(exact + b"\n")
            self.assertEqual(c.read_answer()["id"], 11)
        with self.svc.connect() as c:
            try:
                c.send_raw(line_of(MAX_LINE + 1) + b"\n")
            except (BrokenPipeError, ConnectionResetError):
                pass
            self.assertTrue(c.closed_without_answer())

    def test_09_sixteen_slots_and_the_seventeenth_is_closed(self):
        held = []
        try:
            for i in range(16):
                c = self.svc.connect()
                held.append(c)
                self.assertIn("body", c.call("GET", "/api/state"), i)
            with self.svc.connect() as extra:
                try:
                    extra.send_raw(PipeClient.request_line(1, "GET", "/api/state"))
                except (BrokenPipeError, ConnectionResetError):
                    pass
                self.assertTrue(extra.closed_without_answer())
            for c in held:
                self.assertIn("body", c.call("GET", "/api/state"))
        finally:
            for c in held:
                c.close()

    @unittest.skipUnless(os.geteuid() == 0, "needs root to call as other accounts")
    def test_10_callers_of_other_accounts_meet_the_levels(self):
        sock = self.svc.sock

        def calls():
            with PipeClient(sock) as c:
                return [c.call("POST", "/api/schedule", {"schedule": None}),
                        c.call("POST", "/api/settings", {}),
                        c.call("GET", "/api/files"),
                        c.call("GET", "/api/state")]

        sudo = grp.getgrnam("sudo").gr_gid
        cases = [
            ("uid 4242", 4242, [], ["forbidden", "secret_needed", "forbidden", ""]),
            ("uid 4243 in sudo", 4243, [sudo], ["", "secret_needed", "internal", ""]),
        ]
        for name, uid, groups, want in cases:
            with self.subTest(name):
                answers = as_account(uid, groups, calls)
                self.assertIsNotNone(answers)
                self.assertEqual([problem_code(a) for a in answers][1:], want[1:])
                if want[0]:
                    self.assertEqual(problem_code(answers[0]), want[0])
                else:
                    self.assertNotIn(problem_code(answers[0]), ("forbidden", "secret_needed"))
        # A service account of the system is no person at the computer.
        def one_call():
            with PipeClient(sock) as c:
                return [c.call("GET", "/api/state")]

        answers = as_account(500, [], one_call)
        self.assertEqual(problem_code(answers[0]), "forbidden")
        with self.svc.connect() as c:
            self.assertEqual(c.call("POST", "/api/settings", {})["error"]["params"]["detail"], "not in this build yet")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to call as other accounts")
    def test_10b_every_route_for_every_caller(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "routes.json")) as f:
            routes = json.load(f)["routes"]
        sock = self.svc.sock

        def calls(secret=None):
            def run():
                out = []
                with PipeClient(sock) as c:
                    for method, path, _ in routes:
                        out.append(problem_code(c.call(method, path, secret=secret)))
                return out
            return run

        def refusal(have, need, secret):
            if have >= need:
                return ""
            if need < 3:
                return "forbidden"
            # A secret cannot be tested on a computer that is not set up.
            return "not_setup" if secret else "secret_needed"

        sudo = grp.getgrnam("sudo").gr_gid
        callers = [("uid 4242", 4242, [], 1, None), ("uid 4242 with a secret", 4242, [], 1, "wrong"),
                   ("uid 4243 in sudo", 4243, [sudo], 2, None)]
        for name, uid, groups, have, secret in callers:
            with self.subTest(name):
                codes = as_account(uid, groups, calls(secret))
                for (method, path, need), got in zip(routes, codes):
                    want = refusal(have, need, secret)
                    if want:
                        self.assertEqual(got, want, f"{method} {path}")
                    else:
                        self.assertNotIn(got, ("forbidden", "secret_needed", "secret_wrong"), f"{method} {path}")
        for (method, path, _), got in zip(routes, calls()()):
            self.assertNotIn(got, ("forbidden", "secret_needed", "unknown_method"), f"{method} {path}")

    def test_11_a_second_service_on_the_pipe_is_refused(self):
        home = tempfile.mkdtemp(prefix="qv-service-e2e-home-")
        try:
            second = Service(self.pipes, home)
            code = second.proc.wait(timeout=60)
            err = second.proc.stderr.read().decode()
            self.assertEqual(second.line, "")
            self.assertEqual(code, 1, err)
            self.assertIn("tarvopipe: the pipe is in use", err)
            second.close()
            with self.svc.connect() as c:
                self.assertIn("body", c.call("GET", "/api/state"))
        finally:
            shutil.rmtree(home, ignore_errors=True)

    def test_12_sigterm_with_an_idle_connection_held(self):
        folder = tempfile.mkdtemp(prefix="qv-service-e2e-stop-")
        try:
            home = os.path.join(folder, "home")
            os.mkdir(home, 0o700)
            svc = Service(folder, home)
            idle = svc.connect()
            self.assertIn("body", idle.call("GET", "/api/state"))
            self.assertEqual(svc.stop(), 0, svc.proc.stderr.read().decode())
            svc.close()
            self.assertFalse(os.path.exists(svc.sock))
            self.assertTrue(idle.closed_without_answer())
            idle.close()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def server_pid(sock_path):
    with PipeClient(sock_path) as c:
        c.call("GET", "/api/state")
        creds = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, struct.calcsize("3i"))
        return struct.unpack("3i", creds)[0]


class RestartE2E(unittest.TestCase):
    def test_a_replaced_program_file_restarts_the_console_service(self):
        folder = tempfile.mkdtemp(prefix="qv-service-e2e-restart-")
        try:
            home = os.path.join(folder, "home")
            os.mkdir(home, 0o700)
            program = os.path.join(folder, "quorvane-backup")
            shutil.copy2(PROGRAM, program)
            sock = os.path.join(folder, "pipe")
            env = dict(os.environ, QUORVANE_TARVO_HOME=home, QUORVANE_LANG="de")
            proc = subprocess.Popen([program, "service", "-debug", "-pipe", sock], env=env,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            first = proc.stdout.readline().decode()
            self.assertIn(sock, first)
            old = server_pid(sock)
            self.assertEqual(old, proc.pid)
            # An update's swap: a new file renamed over the running one.
            staged = program + ".new"
            shutil.copy2(PROGRAM, staged)
            os.utime(staged, (1_600_000_000, 1_600_000_000))
            os.replace(staged, program)
            # The copy started from the recorded path announces itself on
            # the same output.
            second = proc.stdout.readline().decode()
            self.assertEqual(second, first)
            self.assertEqual(proc.wait(timeout=60), 0)
            new = server_pid(sock)
            self.assertNotEqual(new, old)
            with open(f"/proc/{new}/cmdline", "rb") as f:
                self.assertEqual(f.read().split(b"\0")[:2], [program.encode(), b"service"])
            os.kill(new, signal.SIGTERM)
            self.assertEqual(proc.stdout.read(), b"")  # the end of its output: it has ended
            proc.stdout.close()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    PROGRAM = sys.argv.pop(1)
    unittest.main(verbosity=2)
