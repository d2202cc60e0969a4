"""WIDGETS: the studio's widget registry, as widget packages register into it."""

import inspect

from . import _host


class Registry:
    """Widget names to widget classes.

    Inside the studio every registration goes into the studio's own registry (where the built-in
    widgets already are), filed under the package being loaded. ``get`` answers for the classes
    registered from Python.
    """

    def __init__(self, name, scope="tavrix"):
        self.name = name
        self.scope = scope
        self._module_dict = {}

    def __len__(self):
        return len(self._module_dict)

    def __contains__(self, key):
        return self.get(key) is not None

    @property
    def module_dict(self):
        return dict(self._module_dict)

    def get(self, key):
        """The class registered from Python under ``key`` ("name" or "tavrix.name"), or None."""
        if "." in key:
            scope, key = key.split(".", 1)
            if scope != self.scope:
                return None
        return self._module_dict.get(key)

    def register_module(self, name=None, force=True, module=None):
        """Registers a widget class; used as ``@WIDGETS.register_module()`` or with ``module=``.

        ``name``: the name (or a list of names) to register under; the class name when None.
        ``force``: replace a class already registered under the name (the default); with False
        such a name is an error.
        """
        if not isinstance(force, bool):
            raise TypeError(f"force must be a boolean, but got {type(force)}")
        if not (name is None or isinstance(name, str) or
                (isinstance(name, (list, tuple)) and all(isinstance(n, str) for n in name))):
            raise TypeError(f"name must be either of None, an instance of str or a sequence of str, "
                            f"but got {type(name)}")
        if module is not None:
            self._register_module(module, name, force)
            return module

        def _register(cls):
            self._register_module(cls, name, force)
            return cls

        return _register

    def _register_module(self, module, name, force):
        from .widget import BaseWidget

        if not inspect.isclass(module):
            raise TypeError(f"module must be a class, but got {type(module)}")
        if not issubclass(module, BaseWidget):
            raise TypeError(f"{module.__name__} must derive from tavrix.BaseWidget")
        names = [module.__name__] if name is None else [name] if isinstance(name, str) else list(name)
        for key in names:
            if _host.register is not None:
                _host.register(module, key, force)
            elif not force and key in self._module_dict:
                raise KeyError(f"{key} is already registered in {self.name}")
            self._module_dict[key] = module


WIDGETS = Registry("widgets")
