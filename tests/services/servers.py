#!/usr/bin/env python3
"""Throwaway PostgreSQL 15 and MariaDB 10.11 servers for tests, the demo and benchmarks.

Each server lives in a temporary directory, listens on 127.0.0.1 on a free port chosen at run
time, and is stopped (and its directory removed) by stop(). PostgreSQL runs as the `postgres`
user via runuser; MariaDB runs with --user=root.

Command line (for shell scripts):
    servers.py pg-start DIR [--tls]     prints JSON {"port":..,"dsn":..} once the server is up
    servers.py pg-stop DIR
    servers.py mariadb-start DIR [--tls] / mariadb-stop DIR
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

PG_BIN = "/usr/lib/postgresql/15/bin"
PG_SUPERUSER = "postgres"
# Password of the test role that logs in with scram (used to test refused logins).
PG_PASSWORD_ROLE = ("bp_login", "bp-test-pass")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# Runs a command as the postgres user from "/": the caller's directory may be one that user cannot
# enter (a private checkout), and PostgreSQL's tools then print a warning that would be read as
# their output.
AS_POSTGRES = ["runuser", "-u", "postgres", "--", "env", "-C", "/"]


def _as_postgres(cmd):
    return AS_POSTGRES + cmd


def _run(cmd, **kw):
    """Runs `cmd`; returns its result with stdout alone, or raises with its output."""
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        name = cmd[len(AS_POSTGRES)] if cmd[:len(AS_POSTGRES)] == AS_POSTGRES else cmd[0]
        raise RuntimeError(f"{name} failed ({r.returncode}): {(r.stdout + r.stderr)[-2000:]}")
    return r


def make_tls_material(directory):
    """Writes a test CA, a server certificate for localhost/127.0.0.1, a client certificate for
    the role `postgres` signed by the same CA, a second unrelated CA, and a key that matches
    nothing. Returns a dict of paths."""
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)  # noqa: E731

    def openssl(*args):
        _run(["openssl"] + list(args))

    for ca in ("ca", "other_ca"):
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                "-subj", f"/CN=brindlepot test {ca}", "-keyout", p(f"{ca}.key"),
                "-out", p(f"{ca}.crt"))
    ext = p("server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost",
            "-keyout", p("server.key"), "-out", p("server.csr"))
    openssl("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", p("server.crt"))
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={PG_SUPERUSER}",
            "-keyout", p("client.key"), "-out", p("client.csr"))
    openssl("x509", "-req", "-in", p("client.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-days", "2", "-out", p("client.crt"))
    openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048",
            "-out", p("stray.key"))
    return {
        "ca": p("ca.crt"), "other_ca": p("other_ca.crt"), "server_cert": p("server.crt"),
        "server_key": p("server.key"), "client_cert": p("client.crt"),
        "client_key": p("client.key"), "stray_key": p("stray.key"),
    }


class PgServer:
    """One PostgreSQL 15 cluster. With tls=True it serves TLS only (plain connections are
    refused) with a server certificate signed by the test CA in `self.tls`."""

    def __init__(self, base_dir=None, tls=False):
        self.base = base_dir or tempfile.mkdtemp(prefix="bp-pg-")
        os.makedirs(self.base, exist_ok=True)
        os.chmod(self.base, 0o755)
        self.data = os.path.join(self.base, "data")
        self.sock = os.path.join(self.base, "sock")
        self.log = os.path.join(self.base, "server.log")
        self.port = None
        self.tls = None
        self._tls_wanted = tls

    @property
    def dsn(self):
        return f"host=127.0.0.1 port={self.port} user={PG_SUPERUSER} dbname=postgres"

    @property
    def url(self):
        return f"postgresql://{PG_SUPERUSER}@127.0.0.1:{self.port}/postgres"

    def start(self):
        os.makedirs(self.sock, exist_ok=True)
        shutil.chown(self.base, "postgres", "postgres")
        shutil.chown(self.sock, "postgres", "postgres")
        _run(_as_postgres([f"{PG_BIN}/initdb", "-D", self.data, "-U", PG_SUPERUSER,
                           "--auth=trust", "-E", "UTF8", "--locale=C.UTF-8"]))
        role, _ = PG_PASSWORD_ROLE
        hba = [f"local all all trust"]
        conf = ["listen_addresses = '127.0.0.1'", f"unix_socket_directories = '{self.sock}'",
                "fsync = off", "synchronous_commit = off", "full_page_writes = off",
                "max_connections = 100", "shared_buffers = 128MB", "log_min_messages = warning"]
        if self._tls_wanted:
            self.tls = make_tls_material(os.path.join(self.base, "tls"))
            for key in ("server_key", "server_cert", "ca"):
                shutil.chown(self.tls[key], "postgres", "postgres")
            os.chmod(self.tls["server_key"], 0o600)
            conf += ["ssl = on", f"ssl_cert_file = '{self.tls['server_cert']}'",
                     f"ssl_key_file = '{self.tls['server_key']}'",
                     f"ssl_ca_file = '{self.tls['ca']}'"]
            hba += [f"hostssl all {role} 127.0.0.1/32 scram-sha-256",
                    "hostssl all all 127.0.0.1/32 trust",
                    "hostnossl all all 0.0.0.0/0 reject"]
        else:
            hba += [f"host all {role} 127.0.0.1/32 scram-sha-256",
                    "host all all 127.0.0.1/32 trust"]
        with open(os.path.join(self.data, "pg_hba.conf"), "w") as f:
            f.write("\n".join(hba) + "\n")
        with open(os.path.join(self.data, "postgresql.auto.conf"), "a") as f:
            f.write("\n".join(conf) + "\n")
        # A port can be taken between choosing and binding; try a few.
        for _ in range(5):
            self.port = free_port()
            r = subprocess.run(_as_postgres([f"{PG_BIN}/pg_ctl", "-D", self.data, "-l", self.log,
                                             "-o", f"-p {self.port}", "-w", "-t", "60", "start"]),
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            if r.returncode == 0:
                break
        else:
            raise RuntimeError(f"postgres did not start: {self._log_tail()}")
        self.psql(f"CREATE ROLE {role} LOGIN PASSWORD '{PG_PASSWORD_ROLE[1]}' SUPERUSER")
        return self

    def _log_tail(self):
        try:
            with open(self.log) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def psql_argv(self, *args, db="postgres"):
        """The command line of psql on the local socket as the superuser, with `args` added."""
        return _as_postgres([f"{PG_BIN}/psql", "-X", "-q", "-h", self.sock, "-p", str(self.port),
                             "-U", PG_SUPERUSER, "-d", db, *args])

    def psql(self, sql, db="postgres"):
        """Runs SQL through the local socket as the superuser; returns stdout."""
        return _run(self.psql_argv("-v", "ON_ERROR_STOP=1", "-A", "-t", "-c", sql, db=db)).stdout

    def stop(self):
        if self.port is not None and os.path.isdir(self.data):
            subprocess.run(_as_postgres([f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "immediate",
                                         "-w", "stop"]),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.base, ignore_errors=True)
        self.port = None


class MariaDbServer:
    """One MariaDB 10.11 server run as root in a temporary directory. With tls=True it accepts
    TLS connections only, with a server certificate for localhost/127.0.0.1 signed by the test CA
    in `self.tls`; it also listens on 127.0.0.2, a name the certificate does not hold, and has a
    user `mtls` that must present a client certificate."""

    def __init__(self, base_dir=None, tls=False, options=()):
        self.options = list(options)  # extra server options, e.g. a larger buffer pool
        self.base = base_dir or tempfile.mkdtemp(prefix="bp-mariadb-")
        self.data = os.path.join(self.base, "data")
        self.sock = os.path.join(self.base, "mysqld.sock")
        self.log = os.path.join(self.base, "server.log")
        self.port = None
        self.proc = None
        self.tls = None
        self._tls_wanted = tls

    @property
    def url(self):
        return f"mysql://root@127.0.0.1:{self.port}/test"

    def start(self):
        os.makedirs(self.data, exist_ok=True)
        _run(["mariadb-install-db", "--user=root", f"--datadir={self.data}",
              "--auth-root-authentication-method=normal", "--skip-test-db"])
        extra = ["--bind-address=127.0.0.1"]
        if self._tls_wanted:
            self.tls = make_tls_material(os.path.join(self.base, "tls"))
            extra = ["--bind-address=127.0.0.1,127.0.0.2", f"--ssl-ca={self.tls['ca']}",
                     f"--ssl-cert={self.tls['server_cert']}",
                     f"--ssl-key={self.tls['server_key']}", "--require-secure-transport=ON"]
        for _ in range(5):
            self.port = free_port()
            log = open(self.log, "w")
            self.proc = subprocess.Popen(
                ["mariadbd", "--no-defaults", "--user=root", f"--datadir={self.data}",
                 f"--socket={self.sock}", f"--port={self.port}",
                 f"--pid-file={os.path.join(self.base, 'mysqld.pid')}",
                 "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin"] + extra + self.options,
                stdout=log, stderr=subprocess.STDOUT)
            deadline = time.time() + 60
            while time.time() < deadline and self.proc.poll() is None:
                try:
                    with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                        break
                except OSError:
                    time.sleep(0.2)
            if self.proc.poll() is None:
                break
        else:
            raise RuntimeError("mariadb did not start")
        self.sql("CREATE DATABASE IF NOT EXISTS test")
        if self._tls_wanted:
            self.sql("CREATE USER 'mtls'@'%' REQUIRE X509")
            self.sql("GRANT ALL PRIVILEGES ON *.* TO 'mtls'@'%'")
        return self

    def url_for(self, user="root", host="127.0.0.1", params=""):
        return f"mysql://{user}@{host}:{self.port}/test{params}"

    def sql(self, statement, database=None):
        """Runs one statement through the local socket as root; returns the rows as text."""
        db = ["-D", database] if database else []
        r = _run(["mariadb", "--no-defaults", f"--socket={self.sock}", "-uroot", "-N", "-B"] + db
                 + ["-e", statement])
        return r.stdout

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.base, ignore_errors=True)


def _main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, directory = argv[1], argv[2]
    state = os.path.join(directory, "server.json")
    if cmd == "pg-start":
        srv = PgServer(directory, tls="--tls" in argv[3:]).start()
        info = {"port": srv.port, "dsn": srv.dsn, "url": srv.url, "tls": srv.tls}
        with open(state, "w") as f:
            json.dump(info, f)
        print(json.dumps(info))
        return 0
    if cmd == "pg-stop":
        srv = PgServer(directory)
        srv.port = 0
        srv.stop()
        return 0
    if cmd == "mariadb-start":
        srv = MariaDbServer(directory, tls="--tls" in argv[3:]).start()
        info = {"port": srv.port, "url": srv.url, "pid": srv.proc.pid, "tls": srv.tls}
        with open(state, "w") as f:
            json.dump(info, f)
        print(json.dumps(info))
        return 0
    if cmd == "mariadb-stop":
        with open(state) as f:
            pid = json.load(f)["pid"]
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass
        for _ in range(300):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.1)
        shutil.rmtree(directory, ignore_errors=True)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(_main(sys.argv))
