"""Hooks the studio installs when it loads this package; None when it runs in plain Python.

register(cls, name, force): files a widget class into the studio's registry under the package
being loaded, or raises (a name already registered while force is False).
"""

register = None
