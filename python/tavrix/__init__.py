"""The widget framework as custom widget packages see it.

A package's entry file defines widget classes derived from ``BaseWidget`` and registers each with
``@WIDGETS.register_module()``; the studio files them under the package's folder name and runs
them like its own widgets::

    from typing import Any
    from tavrix import BaseWidget, WIDGETS, InputsSchema, OutputsSchema, hidden_field

    @WIDGETS.register_module()
    class Shout(BaseWidget):
        NAME = "Shout"
        CATEGORY = "Tools/Text"

        class InputsSchema(InputsSchema):
            text: str
            callback: Any = hidden_field()

        class OutputsSchema(OutputsSchema):
            text: str

        def execute(self, environ, config):
            config.callback(progress=50)
            return {"text": config.text.upper()}
"""

from .errors import WendralException
from .registry import WIDGETS, Registry
from .widget import BaseWidget, InputsSchema, OutputsSchema, hidden_field

__all__ = [
    "BaseWidget",
    "InputsSchema",
    "OutputsSchema",
    "Registry",
    "WIDGETS",
    "WendralException",
    "hidden_field",
]
