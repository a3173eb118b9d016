"""Builds the condengine package: CMake builds the extension module from the
project's sources (the target the project's own build makes), and setuptools
installs it beside the package's Python files.

The sources are the project's tree around this folder, or, in a source
distribution, the copy of the parts the extension needs that the sdist
command bundles into it, so that the archive builds on its own."""

import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.sdist import sdist

HERE = pathlib.Path(__file__).resolve().parent
BUNDLED = HERE / "condengine-source"
SOURCE = BUNDLED if BUNDLED.is_dir() else HERE.parent
# What the extension's build reads of the project, from its root.
PROJECT_FILES = ["CMakeLists.txt", "VERSION", "LICENSE", "cmake", "engine",
                 "python/CMakeLists.txt", "python/module.cc", "python/condengine"]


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


class SdistWithSources(sdist):
    """Bundles PROJECT_FILES into the archive, as condengine-source/."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        bundle = pathlib.Path(base_dir) / BUNDLED.name
        for name in PROJECT_FILES:
            source, target = SOURCE / name, bundle / name
            if not source.exists():
                raise FileNotFoundError(f"the sdist needs {source}")
            if source.is_dir():
                shutil.copytree(source, target,
                                ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
            else:
                target.parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(source, target)


setup(
    name="condengine",
    version=(SOURCE / "VERSION").read_text().strip(),
    description="Boolean search conditions over plain text",
    license="MIT",
    python_requires=">=3.9",
    packages=["condengine"],
    package_data={"condengine": ["_condengine.pyi", "py.typed"]},
    ext_modules=[CMakeExtension("condengine._condengine")],
    cmdclass={"build_ext": CMakeBuild, "sdist": SdistWithSources},
    zip_safe=False,
)
