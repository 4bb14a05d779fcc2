"""Builds the extension with the project's CMake build and installs it inside the package.

    pip install --no-build-isolation .

The CMake build directory defaults to build-pip/ in the source tree (BP_CMAKE_BUILD_DIR
overrides it); the extension is built for the CPython 3.9 stable ABI, so one wheel serves every
later interpreter.
"""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
# Keep setuptools' own scratch files out of the CMake build tree and the sources.
SCRATCH = os.path.join(ROOT, "build-pip", "setuptools")
os.makedirs(SCRATCH, exist_ok=True)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.environ.get("BP_CMAKE_BUILD_DIR", os.path.join(ROOT, "build-pip"))
        if not os.path.exists(os.path.join(build_dir, "build.ninja")):
            subprocess.check_call(
                [
                    "cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DBP_BENCH=OFF",
                    f"-DPython3_EXECUTABLE={sys.executable}",
                ]
            )
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "bp_python_extension"])
        built = os.path.join(build_dir, "python", "brindlepot", "_brindlepot.abi3.so")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built, target)


setup(
    ext_modules=[Extension("brindlepot._brindlepot", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "bdist_wheel": {"py_limited_api": "cp39"},
        "build": {"build_base": SCRATCH},
        "egg_info": {"egg_base": SCRATCH},
    },
)
