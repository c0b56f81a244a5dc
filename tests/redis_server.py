"""A real redis-server for tests and benchmarks: started on a unix socket in
a folder of its own, with no persistence, and stopped after."""
import os
import shutil
import subprocess
import tempfile
import time


class RedisServer:
    def __init__(self, executable=None):
        self.executable = executable or shutil.which("redis-server")
        self.folder = tempfile.mkdtemp(prefix="quarvel-redis-")
        self.socket = os.path.join(self.folder, "redis.sock")
        self.process = None

    @property
    def url(self):
        return "unix://" + self.socket

    def start(self):
        self.process = subprocess.Popen(
            [self.executable, "--port", "0", "--unixsocket", self.socket, "--unixsocketperm", "700",
             "--save", "", "--appendonly", "no", "--dir", self.folder],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("redis-server did not start")
            time.sleep(0.01)
        return self

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        self.process = None

    def close(self):
        self.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()
