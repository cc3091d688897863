#!/usr/bin/env python3
"""Checks of what a build tree installs and packages.

  dist_checks.py layering BUILD PROBE:HEADER:fails|compiles ...
  dist_checks.py install BUILD TESTS_DIST_DIR CONSUMER_FLAGS
  dist_checks.py unit BUILD
  dist_checks.py logrotate BUILD LOGROTATE_FILE
  dist_checks.py package BUILD

Exit code 0: passed; 77: cannot run here (said why); anything else: failed.
"""

import contextlib
import fcntl
import grp
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
DEADLINE = 120.0

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
        print("FAILED: " + text, flush=True)
    return condition


def run(args, env=None, cwd=None, timeout=600, check_rc=True):
    print("+ " + " ".join(str(a) for a in args), flush=True)
    result = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, cwd=cwd, timeout=timeout, text=True, errors="replace")
    if check_rc and result.returncode != 0:
        print(result.stdout)
        raise SystemExit("command failed with exit code %d: %s" % (result.returncode, " ".join(map(str, args))))
    return result


def finish():
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print("all checks passed")
    return 0


# ------------------------------------------------------------------------------------------------
# layering

def layering(build, cases):
    for case in cases:
        target, header, expected = case.rsplit(":", 2)
        result = run(["cmake", "--build", build, "--target", target], check_rc=False)
        missing = "%s: No such file or directory" % header
        if expected == "fails":
            check(result.returncode != 0, "%s compiled, but %s is not a header it may include" % (target, header))
            check(missing in result.stdout, "%s did not fail for want of %s:\n%s" % (target, header, result.stdout))
        else:
            check(result.returncode == 0, "%s failed to compile with %s:\n%s" % (target, header, result.stdout))
    return finish()


# ------------------------------------------------------------------------------------------------
# install

# What libconnection_mediator.so may export (demangled names); nothing of the layers below it.
PUBLIC_SYMBOL = re.compile(
    r"^(vela::hpm::MediatorProcessPublic::\S.*"
    r"|vela::hpm::libraryVersion\(\)"
    r"|(typeinfo|typeinfo name|vtable) for vela::hpm::MediatorProcessPublic"
    r"|_init|_fini)$")


def exported_symbols(library):
    out = run(["nm", "-D", "--defined-only", "-C", library]).stdout
    symbols = []
    for line in out.splitlines():
        if line.count(" ") < 2:
            continue
        kind, name = line.split(" ", 2)[1:]
        # The version node itself is an absolute symbol; the others carry their version.
        if kind == "A" and name == "CONNECTION_MEDIATOR_1":
            continue
        check(name.endswith("@@CONNECTION_MEDIATOR_1") or name in ("_init", "_fini"),
              "exported without the library's version: " + name)
        symbols.append(name.split("@@")[0])
    return symbols


def check_ldd(binary, udt_allowed=False):
    out = run(["ldd", binary]).stdout
    check("not found" not in out, "%s has unresolved libraries:\n%s" % (binary, out))
    if not udt_allowed:
        check("libudt" not in out, "%s needs libudt:\n%s" % (binary, out))
    return out


def install(build, dist_dir, consumer_flags):
    work = tempfile.mkdtemp(prefix="connection_mediator_install.")
    try:
        prefix = os.path.join(work, "prefix")
        run(["cmake", "--install", build, "--prefix", prefix])

        libdir = None
        for candidate in ("lib", "lib64", "lib/x86_64-linux-gnu"):
            if os.path.exists(os.path.join(prefix, candidate, "libconnection_mediator.so")):
                libdir = os.path.join(prefix, candidate)
        if not check(libdir, "no libconnection_mediator.so under %s" % prefix):
            return finish()

        expected_files = [
            "sbin/connection_mediator",
            "include/connection_mediator/src/process/mediator_process_public.h",
            "include/connection_mediator/src/process/connection_mediator_export.h",
            "include/connection_mediator/src/process/library_version.h",
            "include/connection_mediator/platform/utils/stoppable.h",
            "etc/connection_mediator/connection_mediator.conf",
            "etc/logrotate.d/connection_mediator",
            "lib/systemd/system/connection_mediator.service",
            "share/man/man8/connection_mediator.8.gz",
            "share/doc/connection-mediator/examples/systems.json",
            # The test support component.
            "include/connection_mediator/src/test_support/mediator_functional_test.h",
            "include/connection_mediator/platform/hpm/client/mediator_connector.h",
        ]
        for relative in expected_files:
            check(os.path.isfile(os.path.join(prefix, relative)), "not installed: " + relative)
        for relative in ("libconnection_mediator.so.1.0.0", "libconnection_mediator.so.1",
                         "libconnection_mediator.so", "cmake/connection_mediator/connection_mediator-config.cmake",
                         "pkgconfig/connection_mediator.pc",
                         "connection_mediator/libconnection_mediator_test_support.a"):
            check(os.path.exists(os.path.join(libdir, relative)), "not installed: %s/%s" % (libdir, relative))
        check(os.readlink(os.path.join(libdir, "libconnection_mediator.so.1")) == "libconnection_mediator.so.1.0.0",
              "libconnection_mediator.so.1 is not a link to the versioned file")
        # The production parts carry no test support header.
        check(not os.path.exists(os.path.join(libdir, "libconnection_mediator_test_support.so")),
              "a shared test support library is installed")

        library = os.path.join(libdir, "libconnection_mediator.so.1.0.0")
        dynamic = run(["readelf", "-d", library]).stdout
        check("Library soname: [libconnection_mediator.so.1]" in dynamic, "SONAME is not libconnection_mediator.so.1")
        check("libudt" not in dynamic, "the library needs libudt")
        check_ldd(library)

        symbols = exported_symbols(library)
        strange = [s for s in symbols if not PUBLIC_SYMBOL.match(s)]
        check(not strange, "symbols exported besides the public API:\n  " + "\n  ".join(strange[:50]))
        check(any(s.startswith("vela::hpm::MediatorProcessPublic::exec()") for s in symbols),
              "MediatorProcessPublic::exec() is not exported")
        print("nm -D --defined-only: %d symbols" % len(symbols))
        for s in symbols:
            print("  " + s)

        executable = os.path.join(prefix, "sbin", "connection_mediator")
        ldd = check_ldd(executable)
        used = re.search(r"libconnection_mediator\.so\.1 => (\S+)", ldd)
        check(used and os.path.realpath(used.group(1)) == os.path.realpath(library),
              "the installed executable does not use the installed library:\n" + ldd)
        result = run([executable, "--version"])
        check("version: 1.0.0" in result.stdout, "--version of the installed executable:\n" + result.stdout)

        # A consumer through find_package.
        consumer_build = os.path.join(work, "consumer_cmake")
        run(["cmake", "-S", os.path.join(dist_dir, "consumer"), "-B", consumer_build, "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_FLAGS=" + consumer_flags,
             "-DCMAKE_EXE_LINKER_FLAGS=" + consumer_flags])
        run(["cmake", "--build", consumer_build])
        check_consumer(os.path.join(consumer_build, "consumer"), "find_package")

        # A consumer through pkg-config.
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "connection_mediator"], env=env).stdout.split()
        pc_libdir = run(["pkg-config", "--variable=libdir", "connection_mediator"], env=env).stdout.strip()
        check(os.path.realpath(pc_libdir) == os.path.realpath(libdir), "pkg-config libdir %s" % pc_libdir)
        version = run(["pkg-config", "--modversion", "connection_mediator"], env=env).stdout.strip()
        check(version == "1.0.0", "pkg-config version " + version)
        consumer = os.path.join(work, "consumer_pkgconfig")
        run(["c++", "-std=c++17"] + consumer_flags.split() +
            [os.path.join(dist_dir, "consumer", "consumer.cpp"), "-o", consumer] + flags +
            ["-Wl,-rpath," + pc_libdir])
        check_consumer(consumer, "pkg-config")

        # A test program of another project on the test support component: a mediator in
        # process with an emulated server (its data folder goes under HOME).
        support_build = os.path.join(work, "consumer_test_support")
        run(["cmake", "-S", os.path.join(dist_dir, "test_support_consumer"), "-B", support_build, "-G", "Ninja",
             "-DCMAKE_PREFIX_PATH=" + prefix, "-DCMAKE_CXX_FLAGS=" + consumer_flags,
             "-DCMAKE_EXE_LINKER_FLAGS=" + consumer_flags])
        run(["cmake", "--build", support_build])
        # The UDT sockets of the emulated server are what needs libudt.
        out = check_ldd(os.path.join(support_build, "test_support_consumer"), udt_allowed=True)
        check("libudt" in out, "the test support consumer does not load libudt")
        check("libconnection_mediator.so" not in out, "the test support consumer loads the shared library")
        result = run([os.path.join(support_build, "test_support_consumer")], check_rc=False,
                     env=dict(os.environ, HOME=work))
        check(result.returncode == 0 and "one server of system" in result.stdout,
              "test support consumer exited with %d:\n%s" % (result.returncode, result.stdout[-4000:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return finish()


def check_consumer(consumer, how):
    out = check_ldd(consumer)
    check("libconnection_mediator.so.1" in out, "%s consumer does not link the library:\n%s" % (how, out))
    result = run([consumer, "--version"], check_rc=False)
    check(result.returncode == 0, "%s consumer exited with %d" % (how, result.returncode))
    check("consumer of libconnection_mediator 1.0.0" in result.stdout and "version: 1.0.0" in result.stdout,
          "%s consumer printed:\n%s" % (how, result.stdout))


# ------------------------------------------------------------------------------------------------
# unit

def unit(build):
    if not shutil.which("systemd-analyze"):
        print("systemd-analyze is not installed")
        return SKIP
    unit_file = os.path.join(build, "dist", "build_tree", "connection_mediator.service")
    # The unit as installed names /usr/sbin; this copy names the executable of this build tree.
    result = run(["systemd-analyze", "verify", "--man=no", unit_file], check_rc=False)
    print(result.stdout)
    check(result.returncode == 0, "systemd-analyze verify failed")
    own = [line for line in result.stdout.splitlines() if "connection_mediator.service" in line]
    check(not own, "systemd-analyze verify has remarks about the unit:\n" + "\n".join(own))
    security = run(["systemd-analyze", "security", "--offline=true", "--no-pager", unit_file], check_rc=False)
    for line in security.stdout.splitlines():
        if "Overall exposure level" in line:
            print(line)
    return finish()


# ------------------------------------------------------------------------------------------------
# logrotate

def logrotate(build, rotate_file):
    if not shutil.which("logrotate"):
        print("logrotate is not installed")
        return SKIP
    work = tempfile.mkdtemp(prefix="connection_mediator_logrotate.")
    process = None
    try:
        log_dir = os.path.join(work, "log")
        os.mkdir(log_dir)
        executable = os.path.join(build, "app", "connection_mediator")
        output = open(os.path.join(work, "output"), "w")
        process = subprocess.Popen(
            [executable, "-e", "-general/dataDir", work, "-log/logDir", log_dir, "-log/maxFileSize", "0",
             "-log/logToStderr", "false", "-cloud_db/runWithCloud", "false",
             "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0"],
            stdout=output, stderr=subprocess.STDOUT)
        log_file = os.path.join(log_dir, "connection_mediator.log")
        if not wait_for_text(log_file, "has started", process):
            return finish()

        # The file as shipped, on this folder, with the signal sent to this process instead of
        # through systemctl (there is no service here), and run as this user.
        text = open(rotate_file).read()
        check("/var/log/connection_mediator/*.log" in text, "the shipped file rotates /var/log/connection_mediator")
        check("systemctl kill --kill-who=main --signal=HUP connection_mediator.service" in text,
              "the shipped file does not send SIGHUP to the service")
        user = pwd.getpwuid(os.getuid()).pw_name
        group = grp.getgrgid(os.getgid()).gr_name
        text = text.replace("/var/log/connection_mediator", log_dir)
        text = text.replace("systemctl kill --kill-who=main --signal=HUP connection_mediator.service",
                            "kill -HUP %d" % process.pid)
        text = text.replace("su connection_mediator connection_mediator", "su %s %s" % (user, group))
        conf = os.path.join(work, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(text)
        os.chmod(conf, 0o644)
        state = os.path.join(work, "logrotate.state")
        run(["logrotate", "--force", "--state", state, conf])

        check(os.path.exists(log_file + ".1"), "the log was not rotated")
        check(wait_for_text(log_file + ".1", "has started", None), "the rotated file lost the first lines")
        # The mediator writes its reload line to a new file of the old name.
        check(wait_for_text(log_file, "SIGHUP: log file %s reopened" % log_file, process),
              "the mediator did not reopen its log after the rotation")
        process.send_signal(signal.SIGTERM)
        check(process.wait(timeout=DEADLINE) == 0, "the mediator did not stop cleanly")
        process = None
    finally:
        if process is not None:
            process.kill()
            process.wait()
        shutil.rmtree(work, ignore_errors=True)
    return finish()


def wait_for_text(path, text, process, timeout=DEADLINE):
    """Waits until the file holds `text`, watching its folder with inotify."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    IN_MODIFY, IN_CREATE, IN_MOVED_TO, IN_CLOSE_WRITE = 0x2, 0x100, 0x80, 0x8
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        libc.inotify_add_watch(fd, os.path.dirname(path).encode(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE)
        deadline = time.monotonic() + timeout
        import select
        while True:
            try:
                with open(path, errors="replace") as f:
                    if text in f.read():
                        return True
            except FileNotFoundError:
                pass
            if process is not None and process.poll() is not None:
                print("the mediator ended with %d" % process.returncode)
                return False
            left = deadline - time.monotonic()
            if left <= 0:
                print("no \"%s\" in %s" % (text, path))
                return False
            # A change in the folder, or the process ending (checked at least once a second).
            ready, _, _ = select.select([fd], [], [], min(left, 1.0))
            if ready:
                with contextlib.suppress(BlockingIOError):
                    os.read(fd, 65536)
    finally:
        os.close(fd)


# ------------------------------------------------------------------------------------------------
# package

PACKAGE = "connection-mediator"
DEV_PACKAGE = "connection-mediator-dev"
USER = "connection_mediator"


def is_installed(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", package], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    return result.returncode == 0 and "installed" in result.stdout and "not-installed" not in result.stdout


def user_exists(name):
    try:
        pwd.getpwnam(name)
        return True
    except KeyError:
        return False


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def package_paths(listing):
    """The absolute paths of a `dpkg-deb --contents` listing ("./usr/sbin/x" -> "/usr/sbin/x")."""
    paths = []
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) >= 6:
            path = fields[5]
            paths.append(path[1:] if path.startswith("./") else path)
    return paths


def check_installed_service(work):
    """Runs the installed executable as the package's user on the installed settings and folders,
    as the unit does, with a NOTIFY_SOCKET of the test's own (this machine has no systemd)."""
    import socket
    if not shutil.which("setpriv"):
        print("setpriv is not installed: the installed service is not started")
        return
    folder = os.path.join(work, "notify")
    os.mkdir(folder)
    os.chmod(work, 0o711)
    os.chmod(folder, 0o711)
    path = os.path.join(folder, "socket")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(path)
    os.chmod(path, 0o777)
    env = dict(os.environ, NOTIFY_SOCKET=path, HOME="/var/lib/connection_mediator")
    process = subprocess.Popen(
        ["setpriv", "--reuid=" + USER, "--regid=" + USER, "--init-groups", "/usr/sbin/connection_mediator",
         "-e", "--conf-file", "/etc/connection_mediator/connection_mediator.conf",
         "-cloud_db/runWithCloud", "false",
         "-stun/addrToListenList", "127.0.0.1:0", "-http/addrToListenList", "127.0.0.1:0"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, cwd="/")
    try:
        notify.settimeout(DEADLINE)
        messages = []
        try:
            while not any("READY=1" in m for m in messages):
                messages.append(notify.recv(4096).decode())
        except socket.timeout:
            pass
        check(any("READY=1" in m for m in messages), "the installed service did not report readiness: %s" % messages)
        entry = pwd.getpwnam(USER)
        for file in ("/var/log/connection_mediator/connection_mediator.log",
                     "/var/lib/connection_mediator/mediator_statistics.sqlite"):
            check(os.path.exists(file) and os.stat(file).st_uid == entry.pw_uid,
                  "the service as %s has not written %s" % (USER, file))
        process.send_signal(signal.SIGTERM)
        try:
            while not any("STOPPING=1" in m for m in messages):
                messages.append(notify.recv(4096).decode())
        except socket.timeout:
            pass
        check(any("STOPPING=1" in m for m in messages), "the installed service did not report its stop")
        output = process.communicate(timeout=DEADLINE)[0].decode(errors="replace")
        check(process.returncode == 0, "the installed service ended with %d:\n%s" % (process.returncode, output[-4000:]))
        print("the installed service ran as %s and sent: %s" % (USER, " | ".join(m.replace("\n", " ") for m in messages)))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        notify.close()


def package(build):
    if os.geteuid() != 0:
        print("installing a package needs root")
        return SKIP
    for tool in ("dpkg", "dpkg-deb", "cpack", "adduser"):
        if not shutil.which(tool):
            print(tool + " is not installed")
            return SKIP
    # One package test on the machine at a time, whatever the build tree.
    lock = open("/run/lock/connection_mediator_package_test.lock", "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    if is_installed(PACKAGE) or is_installed(DEV_PACKAGE) or user_exists(USER) or group_exists(USER) \
            or os.path.exists("/etc/connection_mediator") or os.path.exists("/var/lib/connection_mediator"):
        print("the machine already has the package, its user or its folders: left as they are")
        return SKIP

    work = tempfile.mkdtemp(prefix="connection_mediator_package.")
    installed = False
    existing = {}
    try:
        run(["cpack", "-G", "DEB", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", work], cwd=build,
            timeout=900)
        debs = sorted(f for f in os.listdir(work) if f.endswith(".deb"))
        runtime = [f for f in debs if f.startswith(PACKAGE + "_")]
        dev = [f for f in debs if f.startswith(DEV_PACKAGE + "_")]
        if not check(len(runtime) == 1 and len(dev) == 1, "packages made: %s" % debs):
            return finish()
        runtime, dev = os.path.join(work, runtime[0]), os.path.join(work, dev[0])

        contents = run(["dpkg-deb", "--contents", runtime]).stdout
        dev_contents = run(["dpkg-deb", "--contents", dev]).stdout
        paths = package_paths(contents) + package_paths(dev_contents)
        allowed = ("/usr/sbin/", "/usr/lib/", "/usr/include/", "/usr/share/man/", "/usr/share/doc/",
                   "/etc/connection_mediator/", "/etc/logrotate.d/", "/lib/systemd/system/")
        outside = [p for p in paths if not p.endswith("/") and not p.startswith(allowed)]
        if not check(not outside, "files outside the package's folders: %s" % outside):
            return finish()
        # Folders the packages list that the machine already has are put back if a purge takes
        # them (dpkg removes an empty folder that no other package lists).
        folders = [p.rstrip("/") for p in paths if p.endswith("/") and p != "/"]
        existing = {f: os.stat(f) for f in folders if os.path.isdir(f)}
        for path in ("./usr/sbin/connection_mediator", "./etc/connection_mediator/connection_mediator.conf",
                     "./etc/logrotate.d/connection_mediator", "./lib/systemd/system/connection_mediator.service",
                     "./usr/share/man/man8/connection_mediator.8.gz",
                     "./usr/share/doc/connection-mediator/examples/systems.json", "libconnection_mediator.so.1"):
            check(path in contents, "%s is not in %s" % (path, runtime))
        check("test_support" not in contents and "include/" not in contents,
              "the runtime package carries development or test support files")
        for path in ("mediator_process_public.h", "connection_mediator-config.cmake", "connection_mediator.pc"):
            check(path in dev_contents, "%s is not in %s" % (path, dev))
        control = run(["dpkg-deb", "--field", runtime, "Depends"]).stdout
        check("libsystemd0" in control and "libqt5sql5-sqlite" in control and "libudt" not in control,
              "Depends: " + control)
        listed = run(["dpkg-deb", "--info", runtime, "conffiles"]).stdout.split()
        check(sorted(listed) == ["/etc/connection_mediator/connection_mediator.conf",
                                 "/etc/logrotate.d/connection_mediator"], "conffiles: %s" % listed)

        installed = True
        run(["dpkg", "-i", runtime, dev])
        check(is_installed(PACKAGE) and is_installed(DEV_PACKAGE), "dpkg does not list the packages as installed")
        check(user_exists(USER), "no system user " + USER)
        if user_exists(USER):
            entry = pwd.getpwnam(USER)
            check(entry.pw_uid < 1000, "%s is not a system user (uid %d)" % (USER, entry.pw_uid))
            for folder in ("/var/lib/connection_mediator", "/var/log/connection_mediator"):
                info = os.stat(folder)
                check(info.st_uid == entry.pw_uid and stat.S_IMODE(info.st_mode) == 0o750,
                      "%s: owner %d, mode %o" % (folder, info.st_uid, stat.S_IMODE(info.st_mode)))
            conf = os.stat("/etc/connection_mediator/connection_mediator.conf")
            check(conf.st_uid == 0 and conf.st_gid == entry.pw_gid and stat.S_IMODE(conf.st_mode) == 0o640,
                  "settings file: owner %d, group %d, mode %o" % (conf.st_uid, conf.st_gid, stat.S_IMODE(conf.st_mode)))
        settings = open("/etc/connection_mediator/connection_mediator.conf").read()
        check("\ndataDir = " not in settings and "\nmaxFileSize = 0" in settings,
              "the installed settings keep the built-in data folder and let logrotate rotate")
        version = run(["/usr/sbin/connection_mediator", "--version"]).stdout
        check("version: 1.0.0" in version, "installed executable --version: " + version)
        check("libconnection_mediator.so.1" in run(["ldconfig", "-p"]).stdout, "ldconfig does not know the library")
        if shutil.which("systemd-analyze"):
            result = run(["systemd-analyze", "verify", "--man=no", "/lib/systemd/system/connection_mediator.service"],
                         check_rc=False)
            check(result.returncode == 0, "the installed unit does not verify:\n" + result.stdout)
        if shutil.which("man"):
            check(run(["man", "-w", "8", "connection_mediator"], check_rc=False).returncode == 0,
                  "man does not find connection_mediator(8)")

        check_installed_service(work)

        # remove keeps the settings, the data and the user; purge takes them.
        run(["dpkg", "-r", DEV_PACKAGE, PACKAGE])
        check(not os.path.exists("/usr/sbin/connection_mediator"), "dpkg -r left the executable")
        check(os.path.exists("/etc/connection_mediator/connection_mediator.conf"), "dpkg -r removed the settings")
        run(["dpkg", "--purge", DEV_PACKAGE, PACKAGE])
        installed = False
        for path in ("/etc/connection_mediator", "/var/lib/connection_mediator", "/var/log/connection_mediator",
                     "/lib/systemd/system/connection_mediator.service", "/etc/logrotate.d/connection_mediator",
                     "/usr/include/connection_mediator", "/usr/share/doc/connection-mediator"):
            check(not os.path.exists(path), "left after purge: " + path)
        check(not user_exists(USER) and not group_exists(USER), "the system user is left after purge")
        check(not is_installed(PACKAGE), "dpkg still lists the package")
    finally:
        if installed:
            subprocess.run(["dpkg", "--purge", DEV_PACKAGE, PACKAGE])
        for folder, info in sorted(existing.items()):
            if not os.path.isdir(folder):
                os.mkdir(folder, stat.S_IMODE(info.st_mode))
                os.chown(folder, info.st_uid, info.st_gid)
                os.utime(folder, ns=(info.st_atime_ns, info.st_mtime_ns))
                print("put back " + folder)
        shutil.rmtree(work, ignore_errors=True)
    return finish()


def main():
    command, build = sys.argv[1], sys.argv[2]
    if command == "layering":
        return layering(build, sys.argv[3:])
    if command == "install":
        return install(build, sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else "")
    if command == "unit":
        return unit(build)
    if command == "logrotate":
        return logrotate(build, sys.argv[3])
    if command == "package":
        return package(build)
    raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    sys.exit(main())
