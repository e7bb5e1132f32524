"""The README's snippets of how each synthesizer is used run as written."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[1] / "README.md"


def _snippets():
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Using each synthesizer\n", 1)[1].split("\n## ", 1)[0]
    found = []
    for part in section.split("\n### ")[1:]:
        title = part.splitlines()[0]
        for i, code in enumerate(re.findall(r"```python\n(.*?)```", part, re.S)):
            found.append(pytest.param(code, id=f"{title}-{i}" if i else title))
    return found


SNIPPETS = _snippets()


def test_every_synthesizer_has_a_snippet():
    titles = {p.id for p in SNIPPETS}
    assert {"Linked tables over a foreign key", "Event sequences", "Time series learned as differences",
            "Imputing missing values", "No original row in the output", "Privacy masks",
            "A quality report as a PDF", "Keeping a deterministic relation between columns"} <= titles


@pytest.mark.parametrize("code", SNIPPETS)
def test_readme_snippet_runs(code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    exec(compile(code, str(README), "exec"), {"__name__": "readme"})
    for name in re.findall(r'"([\w.-]+\.pdf)"', code):
        assert (tmp_path / name).stat().st_size > 1000
