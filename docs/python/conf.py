# conf.py -- the Python package's reference, built by scripts/docs with warnings as errors.
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))

project = "quorvel"
author = "Quorvel developers"
release = version = os.environ.get("QUORVEL_VERSION", "")
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon"]
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_ivar = True  # a NamedTuple's fields are described once, not as objects again
autodoc_member_order = "bysource"
autodoc_typehints = "description"
html_theme = "alabaster"
html_static_path = []
html_last_updated_fmt = None
html_show_sourcelink = False
exclude_patterns = []
