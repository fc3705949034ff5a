"""Prints the package's requirements and those of the extras named as
arguments, one a line, with the extras that name other extras of the package
("all", "test") expanded: what pip installs for ".[EXTRAS]" besides the
package itself. scripts/setup_env.sh installs them while the package builds.
"""

import re
import sys
import tomllib
from pathlib import Path

project = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())["project"]
own_extras = re.compile(re.escape(project["name"]) + r"\[(.+)\]$")


def requirements(extras):
    for extra in extras:
        for requirement in project["optional-dependencies"][extra]:
            named = own_extras.match(requirement)
            yield from requirements(named.group(1).split(",")) if named else [requirement]


print("\n".join(dict.fromkeys([*project["dependencies"], *requirements(sys.argv[1:])])))
