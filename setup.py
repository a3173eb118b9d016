"""Builds the condengine Python package from the repository's root
(``pip install .``): CMake builds the extension module from the project's
sources (the target the project's own build makes), and setuptools installs
it beside the package's Python files, which live in python/condengine.

Nothing is written into the source tree, so a read-only checkout installs:
setuptools' build folder and its egg-info go to a temporary folder of their
own, removed when the build ends, and CMake builds there too. A source
distribution holds the parts of the tree the extension is built from
(MANIFEST.in), so it builds and installs on its own."""

import atexit
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = pathlib.Path(__file__).resolve().parent
SCRATCH = tempfile.mkdtemp(prefix="condengine-build-")
atexit.register(shutil.rmtree, SCRATCH, ignore_errors=True)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(SOURCE), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DCONDENGINE_BUILD_PYTHON=ON",
            "-DCONDENGINE_SHARED=OFF",
            "-DCONDENGINE_BUILD_TESTS=OFF",
            "-DCONDENGINE_BUILD_DEMO=OFF",
            "-DCONDENGINE_BUILD_TOOLS=OFF",
            "-DCONDENGINE_BUILD_BENCHMARKS=OFF",
            "-DCONDENGINE_BUILD_CAPI=OFF",
            "-DCONDENGINE_INSTALL=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "condengine_python",
                        "-j", jobs], check=True)
        built = next((build / "python" / "condengine").glob("_condengine*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="condengine",
    version=(SOURCE / "VERSION").read_text().strip(),
    description="Boolean search conditions over plain text",
    license="MIT",
    python_requires=">=3.9",
    package_dir={"": "python"},
    packages=["condengine"],
    package_data={"condengine": ["_condengine.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("condengine._condengine")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join(SCRATCH, "build")},
             "egg_info": {"egg_base": SCRATCH}},
    zip_safe=False,
)
