"""brindlepot: copy tables, queries and reporting APIs into ClickHouse or BigQuery."""

from ._brindlepot import *  # noqa: F401,F403
from ._brindlepot import __all__, __version__  # noqa: F401
