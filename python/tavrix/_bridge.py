"""What the studio calls, in one call each, to describe, configure and run Python widgets.

Every function that runs widget code answers {"value": ...} or {"error": <failure>} instead of
raising, so the studio can tell a validation failure, a WendralException and any other error
apart and keep the Python traceback. A failure is one of
    {"kind": "validation", "location": [...], "message": ...}
    {"kind": "wendral", "error_code", "error_head", "msg", "traceback", "link"}
    {"kind": "python", "type", "message", "traceback"}
"""

import collections.abc
import enum
import inspect
import json
import traceback
import typing

from pydantic import BaseModel, ValidationError

from .errors import WendralException
from .widget import RESERVED_INPUT_KEY

CALLBACK = "callback"
CALLBACK_PLACEHOLDER = "<callback>"


# ---- Describing classes ----

def _jsonable(value):
    try:
        return json.loads(json.dumps(value, default=_encode))
    except (TypeError, ValueError):
        return str(value)


def _encode(value):
    if isinstance(value, BaseModel):
        return value.dict()
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, (set, frozenset, tuple)):
        return list(value)
    raise TypeError(type(value).__name__)


def _kind_of_values(values):
    kinds = {_describe_type(type(v), ())["kind"] for v in values}
    return kinds.pop() if len(kinds) == 1 else "any"


def _describe_type(tp, stack):
    if tp is typing.Any or tp is object or tp is inspect.Parameter.empty:
        return {"kind": "any"}
    if tp is type(None) or tp is None:
        return {"kind": "null"}
    origin, args = typing.get_origin(tp), typing.get_args(tp)
    if origin is typing.Annotated:
        return _describe_type(args[0], stack)
    if origin is typing.Union:
        return {"kind": "union", "members": [_describe_type(a, stack) for a in args]}
    if origin is typing.Literal:
        values = [_jsonable(v.value if isinstance(v, enum.Enum) else v) for v in args]
        return {"kind": _kind_of_values(values), "choices": values}
    if origin is not None and isinstance(origin, type):
        if issubclass(origin, collections.abc.Mapping):
            return {"kind": "map",
                    "element": _describe_type(args[1], stack) if len(args) == 2 else {"kind": "any"}}
        if issubclass(origin, (list, set, frozenset, collections.abc.Sequence)) and origin is not str:
            homogeneous = len(args) == 1 or (len(args) == 2 and args[1] is Ellipsis)
            return {"kind": "array",
                    "element": _describe_type(args[0], stack) if homogeneous else {"kind": "any"}}
        return {"kind": "any"}
    if isinstance(tp, type):
        if issubclass(tp, BaseModel):
            if tp in stack:  # a record that contains itself
                return {"kind": "any"}
            return {"kind": "record", "record": describe_record(tp, stack)}
        if issubclass(tp, enum.Enum):
            values = [_jsonable(m.value) for m in tp]
            return {"kind": _kind_of_values(values), "choices": values}
        if issubclass(tp, bool):
            return {"kind": "boolean"}
        if issubclass(tp, int):
            return {"kind": "integer"}
        if issubclass(tp, float):
            return {"kind": "number"}
        if issubclass(tp, str):
            return {"kind": "string"}
        if issubclass(tp, (list, tuple, set, frozenset)):
            return {"kind": "array", "element": {"kind": "any"}}
        if issubclass(tp, dict):
            return {"kind": "map", "element": {"kind": "any"}}
    return {"kind": "any"}


def describe_record(model, stack=()):
    """The record a pydantic model declares, in the studio's terms: {"name", "description"?,
    "fields": [{"name", "type", "default"?, "description"?, "title"?, "choices"?, "ge"?, ...,
    "extra"}]}; a field without "default" is required."""
    if not (isinstance(model, type) and issubclass(model, BaseModel)):
        raise TypeError(f"a record must be a pydantic model class, but got {model!r}")
    stack = stack + (model,)
    record = {"name": model.__name__, "fields": []}
    doc = model.__dict__.get("__doc__")
    if doc:
        record["description"] = inspect.cleandoc(doc)
    for field in model.__fields__.values():
        info = field.field_info
        described = _describe_type(field.outer_type_, stack)
        out = {"name": field.alias, "extra": _jsonable(dict(info.extra))}
        choices = described.pop("choices", None)
        if choices is not None:
            out["choices"] = choices
        if field.allow_none and described["kind"] not in ("any", "null"):
            described = {"kind": "union", "members": [described, {"kind": "null"}]}
        out["type"] = described
        if not field.required:
            out["default"] = _jsonable(field.get_default())
        if info.description:
            out["description"] = info.description
        if info.title:
            out["title"] = info.title
        for bound in ("ge", "gt", "le", "lt"):
            value = getattr(info, bound, None)
            if value is None:
                value = getattr(field.type_, bound, None)
            if isinstance(value, (int, float)) and not isinstance(value, bool):
                out[bound] = value
        record["fields"].append(out)
    return record


def describe_widget(cls):
    """The class attributes of a widget class as the studio's registry keeps them."""

    def text_or_none(name):
        value = getattr(cls, name, None)
        return None if value is None else str(value)

    inputs = describe_record(cls.InputsSchema)
    for field in inputs["fields"]:
        if field["name"].startswith(RESERVED_INPUT_KEY):
            raise TypeError(f"{cls.__name__}: the inputs field {field['name']} is reserved "
                            f"({RESERVED_INPUT_KEY} picks an alternate inputs record)")
    alternates = getattr(cls, "InputsSchemaDict", None) or {}
    if not isinstance(alternates, dict):
        raise TypeError(f"{cls.__name__}.InputsSchemaDict must be a dict of mode to record")
    return {
        "class_name": cls.__name__,
        "NAME": text_or_none("NAME"),
        "CATEGORY": text_or_none("CATEGORY"),
        "BRANNIC_WIDGET_NAME": text_or_none("BRANNIC_WIDGET_NAME"),
        "exclusive_mode": bool(getattr(cls, "exclusive_mode", False)),
        "dynamic_schema": bool(getattr(cls, "dynamic_schema", False)),
        "dynamic_schema_mode": bool(getattr(cls, "dynamic_schema_mode", False)),
        "INPUT_IS_LIST": bool(getattr(cls, "INPUT_IS_LIST", False)),
        "InputsSchema": inputs,
        "OutputsSchema": describe_record(cls.OutputsSchema),
        "InputsSchemaDict": [[str(mode), describe_record(model)] for mode, model in alternates.items()],
    }


# ---- Failures ----

def _traceback_text(exc):
    return "".join(traceback.format_exception(type(exc), exc, exc.__traceback__))


def _failure(exc):
    if isinstance(exc, ValidationError):
        first = exc.errors()[0] if exc.errors() else {"loc": (), "msg": str(exc)}
        return {"kind": "validation", "location": [str(p) for p in first.get("loc", ())],
                "message": str(first.get("msg", ""))}
    if isinstance(exc, WendralException):
        return {"kind": "wendral", "error_code": str(exc.error_code),
                "error_head": str(exc.error_head), "msg": str(exc.msg),
                "traceback": exc.traceback if exc.traceback is not None else _traceback_text(exc),
                "link": str(exc.link or "")}
    try:
        message = str(exc)
    except Exception:
        message = "<exception str() failed>"
    return {"kind": "python", "type": type(exc).__name__, "message": message,
            "traceback": _traceback_text(exc)}


# ---- The call ----

# Set by the studio: progress_op(token, progress, stream_output) delivers a report of the call
# that `token` names; environ_op(token, action, key, value) reaches the run environment of one.
progress_op = None
environ_op = None


def make_progress(token):
    """The progress function a widget receives: ``callback(progress=0, stream_output=None)``."""
    if token is None:
        return None

    def callback(progress=0, stream_output=None):
        progress_op(token, progress, stream_output)

    return callback


def _put_callback(inputs, progress):
    # The input map holds a stand-in for the progress function (a one-element list of it in
    # list mode): the widget gets the function itself.
    if progress is None or CALLBACK not in inputs:
        return
    given = inputs[CALLBACK]
    if given == CALLBACK_PLACEHOLDER:
        inputs[CALLBACK] = progress
    elif isinstance(given, list):
        inputs[CALLBACK] = [progress if item == CALLBACK_PLACEHOLDER else item for item in given]


def _record_value(config, inputs):
    value = config.dict()
    if CALLBACK in value and CALLBACK in inputs:
        given = inputs[CALLBACK]
        value[CALLBACK] = CALLBACK_PLACEHOLDER if callable(given) else (
            [CALLBACK_PLACEHOLDER] * len(given) if isinstance(given, list) else given)
    return value


def make_config(widget, inputs, progress_token):
    """Validates the input map into the widget's inputs record: {"config": record, "value":
    its dict} or {"error": failure}."""
    try:
        progress = make_progress(progress_token)
        cls = type(widget)
        mode_given = RESERVED_INPUT_KEY in inputs
        mode = inputs.pop(RESERVED_INPUT_KEY, None)
        _put_callback(inputs, progress)
        alternate = None
        if mode_given and isinstance(mode, str):
            alternate = (getattr(cls, "InputsSchemaDict", None) or {}).get(mode)
        if alternate is not None:
            main = alternate.parse_obj(inputs).convert()
            if isinstance(main, BaseModel):
                main = {name: getattr(main, name) for name in main.__fields__}
            config = cls.InputsSchema.parse_obj(main)
        else:
            config = cls.InputsSchema.parse_obj(inputs)
        if CALLBACK in config.__fields__ and CALLBACK in inputs:
            config.__dict__[CALLBACK] = inputs[CALLBACK]
        config = widget.process_ckpt_paths(config, [])
        return {"config": config, "value": _record_value(config, inputs)}
    except BaseException as exc:  # noqa: B902 - every failure goes back to the studio
        return {"error": _failure(exc)}


def execute(widget, environ_token, config, progress_token):
    """Runs the widget: {"value": outputs} or {"error": failure}. ``config`` is the record from
    make_config, or the raw input dict of a dynamic_schema widget."""
    environ = Environ(lambda action, key, value: environ_op(environ_token, action, key, value))
    try:
        if isinstance(config, dict):
            _put_callback(config, make_progress(progress_token))
        outputs = widget.execute(environ, config)
        if isinstance(outputs, BaseModel):
            outputs = outputs.dict()
        return {"value": outputs}
    except BaseException as exc:  # noqa: B902
        return {"error": _failure(exc)}
    finally:
        environ._flush()


def check_outputs(cls, outputs):
    """None when the outputs fit the widget's outputs record, else the failure."""
    try:
        cls.OutputsSchema.parse_obj(outputs)
        return None
    except BaseException as exc:  # noqa: B902
        return _failure(exc)


def get_dynamic_schema(cls, request):
    return cls.get_dynamic_schema(request)


# ---- The run environment ----

def _snapshot(value):
    try:
        return json.dumps(value, sort_keys=True, default=lambda o: f"<{type(o).__name__} {id(o)}>")
    except (TypeError, ValueError):
        return None


class Environ(collections.abc.MutableMapping):
    """The run environment as a mapping. Entries live in the studio for the whole run (values
    without a JSON form are kept as the very objects while the run lasts); a value read and
    changed in place is written back when the widget call ends."""

    def __init__(self, op):
        self._op = op
        self._read = {}  # key -> (value, snapshot when read)

    def __getitem__(self, key):
        if key in self._read:
            return self._read[key][0]
        found, value = self._op("get", key, None)
        if not found:
            raise KeyError(key)
        self._read[key] = (value, _snapshot(value))
        return value

    def __setitem__(self, key, value):
        if not isinstance(key, str):
            raise TypeError(f"environment keys are text, not {type(key).__name__}")
        self._op("set", key, value)
        self._read[key] = (value, _snapshot(value))

    def __delitem__(self, key):
        if key not in self:
            raise KeyError(key)
        self._read.pop(key, None)
        self._op("del", key, None)

    def __contains__(self, key):
        return key in self._read or bool(self._op("has", key, None))

    def __iter__(self):
        return iter(self._op("keys", None, None))

    def __len__(self):
        return len(self._op("keys", None, None))

    def _flush(self):
        for key, (value, before) in list(self._read.items()):
            after = _snapshot(value)
            if after is None or after != before:
                self._op("set", key, value)
        self._read.clear()


# ---- Requirements ----

def check_conflicts(lines):
    """(conflicting, non_conflicting, errors): requirement lines against the installed
    distributions of this interpreter; errors are (line, message) of unparseable lines."""
    from importlib import metadata

    from packaging.requirements import Requirement
    from packaging.version import Version

    conflicting, fine, errors = [], [], []
    for line in lines:
        try:
            requirement = Requirement(line)
            try:
                installed = metadata.version(requirement.name)
            except metadata.PackageNotFoundError:
                fine.append(line)
                continue
            if requirement.specifier.contains(Version(installed), prereleases=True):
                fine.append(line)
            else:
                conflicting.append(line)
        except Exception as exc:  # noqa: B902 - any unreadable line counts as conflicting
            conflicting.append(line)
            errors.append([line, str(exc)])
    return [conflicting, fine, errors]
