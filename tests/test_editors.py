"""Editors that complete with jedi see every module of the package, with its docstrings.

IPython and Jupyter ask jedi about the running process (`jedi.Interpreter`),
jedi-language-server, vim and emacs about a script on disk (`jedi.Script`, which
imports the package in an interpreter of its own). Both find the package's
modules through its __path__ and read their stubs. Each case runs both ways:
"static" analyses a script, "interpreter" completes in this process, where the
package is imported.
"""

import ast
import inspect
import pathlib
import sys

import jedi
import pytest

import zunt_core

STUBS = pathlib.Path(zunt_core.__file__).parent


def _stub_modules():
    """{dotted name: stub file} of every module whose stub lies beside the
    binary; None for a namespace package (a folder of stubs without __init__.pyi)."""
    found = {}
    for stub in sorted(STUBS.rglob("*.pyi")):
        parts = stub.relative_to(STUBS).with_suffix("").parts
        for depth in range(1, len(parts) - 1):
            found.setdefault(".".join(("zunt_core", *parts[:depth])), None)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join(("zunt_core", *parts))] = stub
    return found


MODULES = _stub_modules()


def _public_names(stub):
    """The public names a stub defines (classes, functions, variables) and
    those its __all__ exports; not the other names it imports."""
    if stub is None:
        return set()
    names = set()
    for node in ast.parse(stub.read_text()).body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            names.add(node.target.id)
        elif isinstance(node, ast.Assign):
            for target in node.targets:
                if isinstance(target, ast.Name) and target.id == "__all__":
                    names.update(ast.literal_eval(node.value))
                elif isinstance(target, ast.Name):
                    names.add(target.id)
    return {name for name in names if not name.startswith("_")}


def _submodules(module):
    """The modules directly inside a package, as its stubs lay them out."""
    prefix = module + "."
    return {name[len(prefix):] for name in MODULES if name.startswith(prefix) and "." not in name[len(prefix):]}


@pytest.fixture(scope="module")
def environment():
    """This interpreter, for the static analysis: its environment holds the package."""
    return jedi.create_environment(sys.executable, safe=False)


@pytest.fixture(params=["static", "interpreter"])
def script(request, environment, tmp_path):
    """Makes a jedi script of some code, in one of the two ways editors use."""
    def make(code):
        if request.param == "static":
            return jedi.Script(code, path=tmp_path / "app.py", environment=environment)
        return jedi.Interpreter(code, [{}])
    return make


def _complete(script, code):
    lines = code.splitlines()
    return {c.name for c in script(code).complete(len(lines), len(lines[-1]))}


@pytest.mark.parametrize("module", sorted(MODULES))
def test_every_module_completes_its_names(script, module):
    names = _complete(script, f"from {module} import ")
    # The root's modules come from the binary, which jedi does not list.
    expected = _public_names(MODULES[module]) | (_submodules(module) if module != "zunt_core" else set())
    assert expected and expected <= names, sorted(expected - names)


@pytest.mark.parametrize("package", sorted(name for name in MODULES if _submodules(name) and name != "zunt_core"))
def test_import_completes_the_modules_of_a_package(script, package):
    assert _submodules(package) <= _complete(script, f"import {package}.")


# Code whose last name an editor shows the documentation of, and the object
# it names: the editor shows that object's docstring.
HOVERS = [
    ("from zunt_core.authentication import init_auth_services\ninit_auth_services",
     "zunt_core.authentication.provider:init_auth_services"),
    ("from zunt_core.helpers.json import get_value_by_path\nget_value_by_path",
     "zunt_core.helpers.json:get_value_by_path"),
    ("from zunt_core import ConfigService\nConfigService.get_int",
     "zunt_core.services.config:ConfigService.get_int"),
    # Through a service slot's declared type, as an application reads it.
    ("from zunt_core.authentication import service\nservice.create_user_service.create_user",
     "zunt_core.authentication.user.service.create_user_service:CreateUserService.create_user"),
    ("from zunt_core.telemetry import init_telemetry\ninit_telemetry",
     "zunt_core.telemetry.initializer:init_telemetry"),
    ("from zunt_core.logger.regex_pii_logger_handler import init_regex_pii_logging_handler\n"
     "init_regex_pii_logging_handler",
     "zunt_core.logger.regex_pii_logger_handler:init_regex_pii_logging_handler"),
]


def _object(target):
    module, _, path = target.partition(":")
    obj = __import__(module, fromlist=["_"])
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("code, target", HOVERS, ids=[target for _, target in HOVERS])
def test_hover_shows_the_docstring(script, code, target):
    lines = code.splitlines()
    shown = [name.docstring(raw=True) for name in script(code).help(len(lines), len(lines[-1]))]
    assert inspect.getdoc(_object(target)) in shown
