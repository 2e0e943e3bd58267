"""Smallest use of the module: import it and list what it offers."""
import _kelto

print("_kelto offers:", ", ".join(_kelto.__all__) or "(nothing yet)")
