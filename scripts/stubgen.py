#!/usr/bin/env python3
"""Writes the type stubs of the talq extension into OUTPUT_DIR/talq/:
__init__.pyi with the top-level classes, <submodule>.pyi for each of the
submodules, and the py.typed marker. OUTPUT_DIR is the directory holding the
extension (the build tree, site-packages): a `talq/` directory without
__init__.py beside talq.*.so never shadows the extension on import, while type
checkers and editors read the stubs from it.

    stubgen.py MODULE_DIR OUTPUT_DIR

nanobind's stubgen writes the stub text. What talq's module tree needs on top,
undone before the script ends:
- every class says `__module__ == "builtins"`, which stubgen reads as "a
  builtin" and leaves out. While the stubs are written, each class names the
  module that registers it first (top level before submodules), so it is
  written there and re-exported from the others.
- submodules are plain module objects named after their attribute ("hooks");
  for stubgen they are named as parts of the package ("talq.hooks").
- classes no module registers but signatures name (enum variants such as
  TALQError_Io, a property's value type) are written into __init__.pyi, so
  their members are known.
And what stubgen does not write the way the runtime behaves: final classes,
the nanobind metaclass, plain enum members (singletons of their own class),
methods written against the C API, tuples of one element, and parameters
named after Python keywords.
"""
import gc
import importlib
import inspect
import keyword
import re
import sys
import types
from pathlib import Path

from nanobind.stubgen import StubGen

# The nanobind metaclass has no importable name; the stubs declare a private
# stand-in, so type checkers (and stubtest) see that the classes have one.
METACLASS = "_NbType"
METACLASS_STUB = f"class {METACLASS}(type): ...\n\n"


def is_final(cls):
    """Whether the class refuses subclasses (the flag, or a check of its own)."""
    try:
        types.new_class("Subclass", (cls,))
    except TypeError:
        return True
    return False


def shape_differs(cls, base):
    """CPython's rule (typeobject.c, shape_differs) for a class that no other
    class with a different layout can share a subclass with."""
    if sys.version_info >= (3, 12) or cls.__itemsize__ or base.__itemsize__:
        return cls.__basicsize__ != base.__basicsize__ or cls.__itemsize__ != base.__itemsize__
    size, pointer = cls.__basicsize__, 8 if sys.maxsize > 2**32 else 4
    if not base.__weakrefoffset__ and cls.__weakrefoffset__ + pointer == size:
        size -= pointer
    if not base.__dictoffset__ and cls.__dictoffset__ + pointer == size:
        size -= pointer
    return size != base.__basicsize__


class TalqStubGen(StubGen):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.uses_metaclass = False

    def put(self, value, name=None, parent=None):
        if name and isinstance(value, (types.MethodDescriptorType, types.ClassMethodDescriptorType)):
            # A method written against the C API: inspect reads its text
            # signature, stubgen reads only nanobind's.
            decorator = "classmethod" if isinstance(value, types.ClassMethodDescriptorType) else None
            self.put_def(name, text_signature(value), value.__doc__, decorator)
            return
        if name and isinstance(value, staticmethod) and not isinstance(value.__func__, types.FunctionType):
            # A C function (bound to its class, or nanobind's without a
            # signature of its own) wrapped as a static method: its signature
            # is the first line of its docstring.
            doc = value.__func__.__doc__ or ""
            first, _, rest = doc.partition("\n")
            match = re.fullmatch(re.escape(name) + r"(\(.*\))", first.strip())
            signature = match.group(1) if match else "(*args, **kwargs)"
            self.put_def(name, signature, rest.strip() if match else doc, "staticmethod")
            return
        if name == "__init__" and isinstance(value, types.WrapperDescriptorType) and isinstance(parent, type):
            # The runtime's own constructor slot (one that refuses to build
            # the class takes anything and raises).
            self.put_def(name, "(self, /, *args, **kwargs) -> None", None, None)
            return
        super().put(value, name, parent)

    def put_def(self, name, signature, doc, decorator):
        if decorator:
            self.write_ln(f"@{decorator}")
        if doc and self.include_docstrings:
            self.write_ln(f"def {name}{signature}:")
            self.depth += 1
            self.put_docstr(doc)
            self.depth -= 1
        else:
            self.write_ln(f"def {name}{signature}: ...")
        self.write("\n")

    def put_type(self, tp, name):
        defines = not name or (name == tp.__name__ and tp.__module__ == self.module.__name__)
        if defines and "__nb_signature__" not in tp.__dict__:
            if is_final(tp):
                self.write_ln("@" + self.import_object("typing", "final"))
            elif shape_differs(tp, tp.__base__):
                self.write_ln("@" + self.import_object("typing_extensions", "disjoint_base"))
            start = len(self.output)
            super().put_type(tp, name)
            header = f"class {tp.__name__}:"
            if self.output.startswith(" " * 4 * self.depth + header, start) and type(tp) is not type:
                at = self.output.index(header, start) + len(header) - 1
                self.output = self.output[:at] + f"(metaclass={METACLASS})" + self.output[at:]
                self.uses_metaclass = True
            return
        super().put_type(tp, name)

    def put_value(self, value, name, parent=None, abbrev=True):
        if isinstance(parent, type) and isinstance(value, parent):
            # A plain enum's members are singletons of the class itself, held
            # as class attributes (stubgen takes them for enum.Enum members).
            if keyword.iskeyword(name):
                return  # TALQSecurityLevel.None: no stub can name it
            self.write_ln(f"{name}: {self.import_object('typing', 'ClassVar')}[{parent.__name__}]")
            return
        super().put_value(value, name, parent, abbrev)

    def expr_str(self, e, abbrev=True):
        # stubgen writes a tuple of one element without its comma: ('_0').
        if type(e) is tuple and len(e) == 1:
            inner = super().expr_str(e[0], abbrev)
            return None if inner is None else f"({inner},)"
        return super().expr_str(e, abbrev)

    def get(self):
        text = fix_keyword_parameters(super().get())
        if self.uses_metaclass:
            # After the imports, before the first class.
            at = text.find("\n\n\n")
            at = 0 if at < 0 else at + 3
            text = text[:at] + METACLASS_STUB + text[at:]
        return text


def text_signature(method):
    try:
        return str(inspect.signature(method))
    except ValueError:
        return "(self, *args, **kwargs)"


# A parameter named after a Python keyword ("from") cannot be written in a
# stub: it gets a trailing underscore (allowlisted for stubtest).
KEYWORD_PARAMETER = re.compile(r"(?:(?<=\()|(?<=, )|(?<=\*))(" + "|".join(keyword.kwlist) + r")(?=[,:)=])")


def fix_keyword_parameters(text):
    return "\n".join(KEYWORD_PARAMETER.sub(r"\1_", line) if line.lstrip().startswith("def ") else line
                     for line in text.split("\n"))


def module_tree(talq):
    """(stub module name, module object) for talq and each submodule."""
    tree = [("talq", talq)]
    tree += [(f"talq.{name}", value) for name, value in vars(talq).items() if isinstance(value, types.ModuleType)]
    return tree


def registered_classes(talq):
    """Each registered class with the name of the module that registers it
    first."""
    owners = {}
    for module_name, module in module_tree(talq):
        for value in vars(module).values():
            if isinstance(value, type):
                owners.setdefault(value, module_name)
    return owners


def unregistered_classes(talq):
    """Classes of the extension that no module registers."""
    registered = registered_classes(talq)
    found = [obj for obj in gc.get_objects()
             if isinstance(obj, type) and type(obj).__module__ == "nanobind" and obj.__module__ == "builtins"
             and obj not in registered]
    return sorted(found, key=lambda cls: cls.__name__)


def write_stubs(talq, output_dir):
    tree = module_tree(talq)
    owners = registered_classes(talq)
    extra = unregistered_classes(talq)
    owners.update((cls, "talq") for cls in extra)
    saved_modules = {cls: cls.__module__ for cls in owners}
    saved_names = {module: module.__name__ for _, module in tree}
    try:
        for cls, owner in owners.items():
            cls.__module__ = owner
        for module_name, module in tree:
            module.__name__ = module_name
        package = Path(output_dir) / "talq"
        package.mkdir(parents=True, exist_ok=True)
        for module_name, module in tree:
            path = package / ("__init__.pyi" if module is talq else module_name.split(".")[1] + ".pyi")
            generator = TalqStubGen(module=module, output_file=path)
            generator.put(module)
            if module is talq:
                for cls in extra:
                    generator.put(cls, name=cls.__name__)
            text = generator.get()
            if not path.exists() or path.read_text(encoding="utf-8") != text:
                path.write_text(text, encoding="utf-8")
        (package / "py.typed").touch()
    finally:
        for module, name in saved_names.items():
            module.__name__ = name
        for cls, name in saved_modules.items():
            cls.__module__ = name


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: stubgen.py MODULE_DIR OUTPUT_DIR")
    sys.path.insert(0, str(Path(sys.argv[1]).resolve()))
    write_stubs(importlib.import_module("talq"), sys.argv[2])


if __name__ == "__main__":
    main()
