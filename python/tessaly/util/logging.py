"""Logging helpers."""

import logging
import threading
from typing import Set, Tuple

_seen: Set[Tuple[str, str]] = set()
_lock = threading.Lock()


def warn_once(logger: logging.Logger, text: str) -> None:
    """Emits ``text`` as a warning on ``logger`` the first time this logger is given this text.

    Row-by-row generation reports a missing provider method once, not once per row.
    """
    key = (logger.name, str(text))
    with _lock:
        if key in _seen:
            return
        _seen.add(key)
    logger.warning(text)


__all__ = ["warn_once"]
