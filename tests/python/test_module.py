import importlib


def test_module_imports():
    kelto = importlib.import_module("_kelto")
    assert isinstance(kelto.__all__, list)
