"""The stubs carry the docstrings of the objects they describe, word for word.

Editors and type checkers read a name's documentation from its stub, not from
the binary. Every installed stub module, and every class, function, method and
property that a stub defines under a public name (no leading underscore), is
held against its runtime object: the stub's docstring and the object's own
__doc__, both cleaned as inspect.cleandoc cleans them, must be equal. Each
overload of a name is compared on its own. Names a stub imports are left out:
an import carries no docstring, and an editor shows the one of the definition
it names (in a stub of this package, compared there, or in another library).
"""

import ast
import importlib
import inspect
import pathlib

import pytest

import zunt_core

STUBS = pathlib.Path(zunt_core.__file__).parent

# Public names whose runtime object has no docstring, with the reason; their
# stubs carry none either. A docstring given to one of them later belongs in
# its stub, and its line here goes.
WITHOUT_DOCSTRING = {
    "zunt_core.plugin.manager.PluginManager":
        "the module's docstring describes the class, and each of its operations carries its own",
    "zunt_core.plugin.manager.HandlerNotFoundError":
        "an error class with no members of its own; its message names the handler type that was not found",
    "zunt_core.authentication.database_migration.migration_versions.V1_init_table_auth.V1initTableAuth":
        "a schema step: its description attribute and the docstring of its migrate say what it does",
    "zunt_core.authentication.database_migration.migration_versions.V2_multi_account_integration"
    ".V2multiAccountIntegration":
        "a schema step: its description attribute and the docstring of its migrate say what it does",
    "zunt_core.authentication.database_migration.migration_versions.V3_add_integration_indexes"
    ".V3AddIntegrationIndexes":
        "a schema step: its description attribute and the docstring of its migrate say what it does",
}

_MISSING = object()


def _clean(doc):
    return inspect.cleandoc(doc) if isinstance(doc, str) and doc.strip() else None


def _runtime(owner, name):
    """The object a definition of the stub describes, as the runtime binds it:
    for a class member the attribute itself (staticmethod, classmethod,
    property), found along the class's MRO."""
    if isinstance(owner, type):
        holder = next((vars(k) for k in owner.__mro__ if name in vars(k)), None)
        obj = _MISSING if holder is None else holder[name]
    else:
        obj = getattr(owner, name, _MISSING)
    return obj.__func__ if isinstance(obj, (staticmethod, classmethod)) else obj


def _definitions(body, owner, prefix):
    for node in body:
        if isinstance(node, ast.If):  # a definition under a condition is still one
            yield from _definitions(node.body + node.orelse, owner, prefix)
        if not isinstance(node, (ast.ClassDef, ast.FunctionDef, ast.AsyncFunctionDef)):
            continue
        if node.name.startswith("_"):
            continue
        obj = _MISSING if owner is _MISSING else _runtime(owner, node.name)
        yield prefix + node.name, ast.get_docstring(node), obj
        if isinstance(node, ast.ClassDef):
            yield from _definitions(node.body, obj, f"{prefix}{node.name}.")


def _collect():
    """[(dotted name, stub docstring, runtime object)] over the installed stubs,
    a module's own line first."""
    found = []
    for path in sorted(STUBS.rglob("*.pyi")):
        parts = path.relative_to(STUBS.parent).with_suffix("").parts
        name = ".".join(parts[:-1] if parts[-1] == "__init__" else parts)
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        module = importlib.import_module(name)
        found.append((name, ast.get_docstring(tree), module))
        found.extend(_definitions(tree.body, module, name + "."))
    return found


DEFINITIONS = _collect()


def test_every_public_stub_name_carries_its_runtime_docstring():
    mismatches = []
    for name, stub_doc, obj in DEFINITIONS:
        if name in WITHOUT_DOCSTRING:
            continue
        if obj is _MISSING:
            mismatches.append(f"{name}: no such object at run time")
            continue
        runtime_doc = _clean(obj.__doc__)
        if runtime_doc is None:
            mismatches.append(f"{name}: no docstring at run time (give it one, or list it with the reason)")
        elif stub_doc != runtime_doc:
            mismatches.append(f"{name}:\n  stub:    {stub_doc!r}\n  runtime: {runtime_doc!r}")
    assert not mismatches, f"{len(mismatches)} of the stubs' public names differ from the runtime:\n" + "\n".join(mismatches)


@pytest.mark.parametrize("name", sorted(WITHOUT_DOCSTRING), ids=lambda name: name.rsplit(".", 1)[1])
def test_a_name_listed_without_docstring_has_none_at_run_time_nor_in_its_stub(name):
    found = [(stub_doc, obj) for defined, stub_doc, obj in DEFINITIONS if defined == name]
    assert found, f"{name} is defined in no stub"
    for stub_doc, obj in found:
        assert obj is not _MISSING
        assert _clean(obj.__doc__) is None
        assert stub_doc is None


# One name of each kind of definition the stubs hold: the walk must reach them
# all, or the comparison above would pass by comparing too little.
@pytest.mark.parametrize("kind, name, definitions", [
    ("package", "zunt_core.authentication", 1),
    ("module", "zunt_core.services.config", 1),
    ("class", "zunt_core.logger.regex_pii_logger_handler.RegexLoggerHandler", 1),
    ("function", "zunt_core.helpers.json.get_value_by_path", 1),
    ("method", "zunt_core.authentication.user.service.create_user_service.CreateUserService.create_user", 1),
    ("abstract method", "zunt_core.authentication.token.repository.base_repository.BaseRepository.get_token", 1),
    ("overloaded static method", "zunt_core.services.config.ConfigService.get_list", 3),
    ("class method", "zunt_core.plugin.plugin.Plugin.for_handler", 1),
    ("coroutine method", "zunt_core.plugin.manager.PluginManager.aregister_plugin", 1),
    ("property", "zunt_core.plugin.plugin.Plugin.handler_type", 1),
    ("method inherited from another library's class",
     "zunt_core.telemetry.opentelemetry.instrument.functions.ZUNTFunctionsInstrumentor.instrument", 1),
])
def test_the_comparison_reaches_every_kind_of_definition(kind, name, definitions):
    found = [(stub_doc, obj) for defined, stub_doc, obj in DEFINITIONS if defined == name]
    assert len(found) == definitions
    for stub_doc, obj in found:
        assert stub_doc is not None and stub_doc == _clean(obj.__doc__)
