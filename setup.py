# Builds the Python package qzxform for pyproject.toml: the extension qzxform._qzxform is built by
# the project's own CMake, for the interpreter that runs this, with the library linked in
# statically, so that a wheel carries everything it loads. The version is the C header's, as
# cmake/QzxfVersion.cmake reads it.
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def version():
    # The one reader of the C header's version, which the CMake build uses too.
    return subprocess.check_output(["cmake", "-P", str(ROOT / "cmake" / "QzxfVersion.cmake")], text=True).strip()


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG",
            "-DBUILD_SHARED_LIBS=OFF",
            "-DQZXF_BUILD_PYTHON=ON",
            "-DQZXF_BUILD_TESTS=OFF",
            "-DQZXF_BUILD_BENCH=OFF",
            "-DQZXF_BUILD_EXAMPLES=OFF",
            "-DQZXF_INSTALL=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        try:  # pybind11 from the build environment, if it has one; else CMake's own search
            import pybind11

            configure.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except (ImportError, AttributeError):
            pass
        subprocess.check_call(configure)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(os.cpu_count() or 1)
        subprocess.check_call(["cmake", "--build", str(build), "--target", "qzxform_python", "-j", jobs])
        built = next((build / "python" / "qzxform").glob("_qzxform*" + Path(self.get_ext_filename("x")).suffix))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=version(),
    ext_modules=[CMakeExtension("qzxform._qzxform")],
    cmdclass={"build_ext": CMakeBuild},
)
