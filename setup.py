# Builds the Python package qzxform for pyproject.toml: the extension qzxform._qzxform is built by
# the project's own CMake, for the interpreter that runs this, with the library linked in
# statically, so that a wheel carries everything it loads. The version is the C header's, as
# cmake/QzxfVersion.cmake reads it. An interpreter that lacks what the build needs is told what
# and how to get it before anything runs.
import importlib.util
import os
import platform
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent

# What building the extension needs of the interpreter that runs this, each with the Debian
# package that has it for /usr/bin/python3 (./install-deps.sh --pip installs them all).
REQUIREMENTS = [
    ("wheel", "wheel", "python3-wheel"),
    ("pybind11", "pybind11>=2.6", "python3-pybind11 pybind11-dev"),
    ("numpy", "numpy>=1.17", "python3-numpy"),
]
BUILDING = {"bdist_wheel", "build", "build_ext", "dist_info", "install", "develop", "editable_wheel"}


def check_requirements():
    """Stop with a message naming what this interpreter lacks to build the extension and how to
    get it, rather than with setuptools' "invalid command 'bdist_wheel'" or a CMake error."""
    if not BUILDING & set(sys.argv[1:]):
        return
    missing = [r for r in REQUIREMENTS if importlib.util.find_spec(r[0]) is None]
    if shutil.which("cmake") is None:
        missing.append(("cmake", "cmake>=3.16", "cmake"))
    if not missing:
        return
    sys.exit(
        f"setup.py: {sys.executable} (Python {platform.python_version()}) cannot build qzxform: "
        f"it lacks {', '.join(r[1] for r in missing)}.\n"
        f"  Debian's /usr/bin/python3 has them with: sudo apt-get install "
        f"{' '.join(r[2] for r in missing)}  (or ./install-deps.sh --pip)\n"
        f"  Another interpreter: {sys.executable} -m pip install "
        f"{' '.join(repr(r[1]) for r in missing)}\n"
        f"  pip install --no-build-isolation --check-build-dependencies . names them before it "
        f"starts."
    )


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


check_requirements()
setup(
    version=version(),
    ext_modules=[CMakeExtension("qzxform._qzxform")],
    cmdclass={"build_ext": CMakeBuild},
)
