"""Loads the library from Python with ctypes, as a Python application does, and fetches the
lines of a recording."""
import ctypes
import os
import sys
import tempfile


def main(path):
    lib = ctypes.CDLL(path)
    lib.CreateMultiSource.restype = ctypes.c_int32
    lib.Multi_OpenConnection.argtypes = [ctypes.c_int32, ctypes.c_char_p, ctypes.c_uint8]
    lib.Multi_GetReport.argtypes = [ctypes.c_int32, ctypes.c_char_p]
    lib.Multi_GetDLLVersion.restype = ctypes.c_char_p
    lib.Multi_SetOutputPath.argtypes = [ctypes.c_int32, ctypes.c_char_p]
    lib.Multi_SetOutputPath.restype = ctypes.c_char_p
    failures = []
    checks = []

    def check(what, got, want):
        checks.append(what)
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    check("version", lib.Multi_GetDLLVersion(), b"20.0.0 23-09-06")
    with tempfile.TemporaryDirectory() as folder:
        name = os.path.join(folder, "py_QV_ReportData.txt")
        with open(name, "wb") as f:
            f.write(b"7015; 1\r\n0001; 2.5\r\n7015; 2\r\n")
        source = lib.CreateMultiSource()
        # The source's files go to the test's folder, not to the interpreter's.
        check("output path", lib.Multi_SetOutputPath(source, folder.encode()), None)
        buf = ctypes.create_string_buffer(name.encode(), 1024)
        check("open", lib.Multi_OpenConnection(source, buf, 0), 1)
        lines = []
        result = 1
        for _ in range(100):
            out = ctypes.create_string_buffer(1024)
            result = lib.Multi_GetReport(source, out)
            if result != 1:
                check("end text", out.value, b"File " + name.encode() + b" EOF reached")
                break
            if out.value:
                lines.append(out.value)
        check("end result", result, 7)
        check("lines", lines, [b"7015; 1", b"0001; 2.5", b"7015; 2"])
        lib.Multi_CloseConnection(source)
        bad = ctypes.create_string_buffer(1024)
        check("bad id", lib.Multi_GetReport(-1, bad), 10)
        check("bad id text", bad.value, b"Source-ID -1 not found")
        check("exception logs", [f for f in os.listdir(folder) if f.startswith("ExceptionLog_")], [])

    for f in failures:
        print("FAILED:", f)
    print(f"{len(checks) - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
