#!/usr/bin/env python3
"""Checks the type stubs written by scripts/stubgen.py against the built
module with mypy's stubtest; exits non-zero on any difference.

    stubcheck.py MODULE_DIR

MODULE_DIR holds the extension and, beside it, the stubs (talq/*.pyi): the
plain build tree (scripts/test) or an installation (site-packages).
stubtest imports every module it checks by name, while talq's submodules are
attributes, not importable modules: they are entered in sys.modules as
talq.<name> for the check.

What stubtest cannot be satisfied on is allowed here, and nothing else:
- in scripts/stubtest-allowlist.txt, single names, each with its reason;
- computed from the module (so the list follows the bindings):
  * nanobind's static methods: a plain function object in the class
    dictionary, which Python never binds to an instance, so it behaves as a
    static method (as the stubs say) while stubtest looks for a staticmethod
    object ("is not a function");
  * static methods wrapping a C function: stubtest takes one bound to its
    class for a class method, and finds no function in nanobind's;
  * classes no module registers (enum variants, a property's value type):
    the stubs define them so their members are known; stubtest finds no
    module attribute of that name.
"""
import importlib
import os
import re
import site
import sys
import tempfile
import types
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent
ALLOWLIST = SCRIPTS / "stubtest-allowlist.txt"


def computed_allowlist(talq):
    sys.path.insert(0, str(SCRIPTS))
    from stubgen import module_tree, registered_classes, unregistered_classes

    owners = registered_classes(talq)
    entries = [f"talq.{cls.__name__}" for cls in unregistered_classes(talq)]
    classes = [(f"{owner}.{cls.__name__}", cls) for cls, owner in owners.items()]
    classes += [(f"talq.{cls.__name__}", cls) for cls in unregistered_classes(talq)]
    for module_name, module in module_tree(talq):
        # A class re-exported by a submodule is checked there too.
        classes += [(f"{module_name}.{name}", cls) for name, cls in vars(module).items()
                    if isinstance(cls, type) and owners.get(cls) != module_name]
    for path, cls in classes:
        for name, value in vars(cls).items():
            static_nb_function = type(value).__module__ == "nanobind" and type(value).__name__ == "nb_func"
            wrapped_c_function = (isinstance(value, staticmethod)
                                  and not isinstance(value.__func__, types.FunctionType))
            if static_nb_function or wrapped_c_function:
                entries.append(f"{path}.{name}")
    return entries


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: stubcheck.py MODULE_DIR")
    module_dir = str(Path(sys.argv[1]).resolve())
    sys.path.insert(0, module_dir)
    if module_dir not in map(os.path.realpath, site.getsitepackages()):
        os.environ["MYPYPATH"] = module_dir  # site-packages is searched anyway (and refused here)
    talq = importlib.import_module("talq")
    for name, value in vars(talq).items():
        if isinstance(value, types.ModuleType):
            sys.modules[f"talq.{name}"] = value

    workdir = tempfile.mkdtemp(prefix="talq-stubcheck-")
    computed = Path(workdir) / "computed-allowlist.txt"
    computed.write_text("".join(re.escape(entry) + "\n" for entry in computed_allowlist(talq)))
    # mypy also looks in the working directory: from the module's own, the
    # stubs would be found twice.
    os.chdir(workdir)

    from mypy import stubtest

    # "talq" brings its submodules' stubs along.
    sys.argv = [sys.argv[0], "--allowlist", str(ALLOWLIST), "--allowlist", str(computed),
                "--ignore-unused-allowlist", "talq"]
    return stubtest.main()


if __name__ == "__main__":
    sys.exit(main())
