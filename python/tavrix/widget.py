"""BaseWidget and the inputs and outputs records that widget classes declare.

Records are pydantic models. Inputs records derive from ``InputsSchema``, which reserves the key
"inputs_schema_mode" (it picks one of a widget's alternate inputs records per call); outputs
records derive from ``OutputsSchema``. A field's extra keyword arguments (``hidden``,
``visible``, ``subfolder``, ``model_path_mode``, ``is_list``) go into its JSON Schema as they
are and carry the meanings the studio gives them.
"""

from typing import Any

from pydantic import BaseModel, Extra, Field

from .errors import WendralException

RESERVED_INPUT_KEY = "inputs_schema_mode"


class InputsSchema(BaseModel):
    """The base of every inputs record; undeclared keys are dropped."""

    class Config:
        extra = Extra.ignore
        arbitrary_types_allowed = True


class OutputsSchema(BaseModel):
    """The base of every outputs record; undeclared keys are allowed (and not checked)."""

    class Config:
        extra = Extra.ignore
        arbitrary_types_allowed = True


def hidden_field(default=None, **extra):
    """A field the editor does not show: how a widget asks for ``callback`` and ``widget_run_id``.

    ``callback: Any = hidden_field()`` receives the progress function,
    ``callback(progress=0, stream_output=None)``, which any thread of the widget may call.
    """
    return Field(default, hidden=True, visible=False, **extra)


class BaseWidget:
    """A widget class: class attributes that describe it and ``execute`` that does its work.

    ``NAME`` (display name) and ``CATEGORY`` ("<usage>/<category>") are read when the class
    registers; ``BRANNIC_WIDGET_NAME`` and ``INPUT_IS_LIST`` are optional. The studio builds a new
    instance for every task run and calls it through its own call contract, which validates the
    inputs into ``InputsSchema`` (or an alternate record of ``InputsSchemaDict``, chosen by the
    input "inputs_schema_mode", whose ``convert()`` gives the main record), passes the record
    through ``process_ckpt_paths``, runs ``execute`` and checks its result against
    ``OutputsSchema``. With ``dynamic_schema`` the raw input map is passed and nothing is checked.
    """

    CATEGORY = None
    exclusive_mode = False
    dynamic_schema = False
    dynamic_schema_mode = False
    InputsSchema = InputsSchema
    OutputsSchema = OutputsSchema
    InputsSchemaDict = {}

    @classmethod
    def get_dynamic_schema(cls, request):
        """The schema a dynamic_schema_mode widget offers for a catalogue request; None here."""
        return None

    def process_ckpt_paths(self, config, paths=None):
        """Rewrites model file fields: a field with ``subfolder`` and ``model_path_mode`` "rel"
        becomes "models/<subfolder>/<value>", "fname" keeps its value; nested records (also in
        lists and dicts) are walked. Each path is appended to ``paths``."""
        if paths is None:
            paths = []
        if not isinstance(config, BaseModel):
            return config
        for name, field in config.__fields__.items():
            value = getattr(config, name, None)
            if value is None:
                continue
            if isinstance(value, BaseModel):
                self.process_ckpt_paths(value, paths)
                continue
            if isinstance(value, (list, tuple, dict)):
                for item in value.values() if isinstance(value, dict) else value:
                    if isinstance(item, BaseModel):
                        self.process_ckpt_paths(item, paths)
                continue
            extra = field.field_info.extra
            subfolder, mode = extra.get("subfolder"), extra.get("model_path_mode")
            if not subfolder or not mode:
                continue
            if mode == "rel":
                value = f"models/{subfolder}/{value}"
                config.__dict__[name] = value
            elif mode != "fname":
                raise WendralException(
                    "WENDRAL-1111", "Value Error",
                    f"Unsupported model_path_mode='{mode}', only [\"rel\", \"fname\"] are "
                    f"supported.\n Details: Error when deal with {name}: {field}")
            paths.append(value)
        return config

    def execute(self, environ, config):
        """The widget's own work: gives a dict of output name to value. ``environ`` is the run
        environment (a mapping that lasts for the run); ``config`` the validated inputs record,
        or the raw input dict with ``dynamic_schema``."""
        return {}
