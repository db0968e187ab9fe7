"""The CI examples of docs/scenarios.md, read from the page: they parse, run on Debian 12,
write the number of shares once, install what they build and report what they play; and
their commands run as far as this machine allows: the cpack step as written against the
build under test, and every share's emulator-run with its CI system's variables on a suite
with one failing file, which fails that share alone.

    SOURCE_DIR=. BUILD_DIR=build EMULATOR_RUN=build/runner/emulator-run \\
        python3 -m pytest tests/install/test_ci_examples.py
"""
import fnmatch
import glob
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import xml.etree.ElementTree as ET

import pytest
import yaml

SOURCE = pathlib.Path(os.environ["SOURCE_DIR"])
BUILD = pathlib.Path(os.environ["BUILD_DIR"])
RUNNER = pathlib.Path(os.environ["EMULATOR_RUN"])
PAGE = SOURCE / "docs/scenarios.md"

# The suite the shares play: eight files, of which one fails.
PASSING = "steps:\n  - expect: {lamp: {online: on}, within: 3s}\n"
FAILING = "steps:\n  - expect: {display: {contains: no such text}, within: 10ms}\n"
FILES = [f"s{i}.yaml" for i in range(1, 9)]
PLANTED = "s6.yaml"


def examples():
    """The page's YAML blocks that are CI files, by their first comment's system."""
    blocks = re.findall(r"```yaml\n(.*?)```", PAGE.read_text(encoding="utf-8"), re.S)
    found = {}
    for block in blocks:
        first = block.splitlines()[0]
        for system in ("GitLab CI", "GitHub Actions"):
            if first.startswith(f"# {system}:"):
                found[system] = yaml.safe_load(block)
    assert set(found) == {"GitLab CI", "GitHub Actions"}, list(found)
    return found


EXAMPLES = examples()
GITLAB = EXAMPLES["GitLab CI"]
GITHUB = EXAMPLES["GitHub Actions"]["jobs"]


def gitlab_jobs():
    return {name: job for name, job in GITLAB.items() if isinstance(job, dict) and "script" in job}


def github_runs(job):
    return [step["run"] for step in job["steps"] if "run" in step]


def github_uses(job, action):
    return [step for step in job["steps"] if step.get("uses", "").startswith(action + "@")]


def runs_our_programs(commands):
    return any(re.search(r"\b(emulator-run|cpack|cmake|install-deps|apt-get)\b", c) for c in commands)


# ---- What the files say ----------------------------------------------------------------------

def test_gitlab_jobs_run_on_debian_12():
    jobs = gitlab_jobs()
    assert set(jobs) == {"packages", "scenarios"}
    for name, job in jobs.items():
        assert job["image"] == "debian:12", name
    assert GITLAB["stages"] == [jobs["packages"]["stage"], jobs["scenarios"]["stage"]]
    assert jobs["scenarios"]["needs"] == ["packages"]


def test_github_jobs_that_run_our_programs_run_on_debian_12():
    for name, job in GITHUB.items():
        if runs_our_programs(github_runs(job)):
            assert job.get("container") == "debian:12", name
    assert GITHUB["scenarios"]["needs"] == "packages"
    assert GITHUB["report"]["needs"] == "scenarios"


def test_the_number_of_shares_is_written_once():
    gitlab = gitlab_jobs()["scenarios"]
    assert isinstance(gitlab["parallel"], int) and gitlab["parallel"] > 1
    assert not re.search(r"\d+/|/\d+", " ".join(gitlab["script"]))
    assert '--shard "$CI_NODE_INDEX/$CI_NODE_TOTAL"' in " ".join(gitlab["script"])
    github = GITHUB["scenarios"]
    shares = github["strategy"]["matrix"]["share"]
    assert shares == list(range(1, len(shares) + 1))
    run = " ".join(github_runs(github))
    assert "${{ strategy.job-total }}" in run
    assert not re.search(r"\d+/|/\d+", run.replace("${{ matrix.share }}/", ""))
    # A share failing does not cancel the others.
    assert github["strategy"]["fail-fast"] is False


def test_the_packages_built_are_the_ones_installed():
    jobs = gitlab_jobs()
    built = jobs["packages"]["artifacts"]["paths"]
    installs = [c for c in jobs["scenarios"]["script"] if "apt-get install" in c]
    assert len(installs) == 1
    package = shlex.split(installs[0])[-1]
    assert any(fnmatch.fnmatch(package[2:], pattern) for pattern in built), (package, built)
    upload = github_uses(GITHUB["packages"], "actions/upload-artifact")[0]["with"]
    download = github_uses(GITHUB["scenarios"], "actions/download-artifact")[0]["with"]
    assert upload["name"] == download["name"]
    installs = [c for c in github_runs(GITHUB["scenarios"]) if "apt-get install" in c]
    assert len(installs) == 1
    assert shlex.split(installs[0])[-1].startswith(f"./{download['path']}/")


def test_the_junit_files_written_are_the_ones_reported():
    gitlab = gitlab_jobs()["scenarios"]
    assert gitlab["artifacts"]["when"] == "always"
    written = re.search(r'--junit "([^"]+)"', " ".join(gitlab["script"])).group(1)
    assert fnmatch.fnmatch(written.replace("$CI_NODE_INDEX", "3"), gitlab["artifacts"]["reports"]["junit"])
    github = GITHUB["scenarios"]
    written = re.search(r'--junit "([^"]+)"', " ".join(github_runs(github))).group(1)
    upload = github_uses(github, "actions/upload-artifact")[0]
    assert upload["if"] == "always()" and upload["with"]["path"] == written
    report = GITHUB["report"]
    assert report["if"] == "always()"
    assert report["permissions"] == {"checks": "write"}
    download = github_uses(report, "actions/download-artifact")[0]["with"]
    assert fnmatch.fnmatch(upload["with"]["name"].replace("${{ matrix.share }}", "2"),
                           download["pattern"])
    reporter = github_uses(report, "mikepenz/action-junit-report")[0]["with"]
    assert fnmatch.fnmatch(written.replace("${{ matrix.share }}", "2"), reporter["report_paths"])


def test_the_build_steps_are_the_readmes():
    """The build job builds as the README and docs/install.md say, with the script that is
    there; the same steps in both systems."""
    gitlab = gitlab_jobs()["packages"]["script"]
    github = github_runs(GITHUB["packages"])
    assert gitlab == github
    assert gitlab[0] == "scripts/install-deps.sh"
    assert os.access(SOURCE / "scripts/install-deps.sh", os.X_OK)
    install = (SOURCE / "docs/install.md").read_text(encoding="utf-8")
    cpack = next(c for c in gitlab if c.startswith("cpack "))
    assert cpack.split(" -B ")[0] in install


# ---- Their commands, run -----------------------------------------------------------------------

@pytest.fixture
def workspace(tmp_path):
    """A checkout as the jobs see it: the build under test as build/, the suite in
    scenarios/, and emulator-run on the path as the installed package puts it."""
    (tmp_path / "build").symlink_to(BUILD.resolve(), target_is_directory=True)
    scenarios = tmp_path / "scenarios"
    scenarios.mkdir()
    for name in FILES:
        (scenarios / name).write_text(FAILING if name == PLANTED else PASSING)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "emulator-run").symlink_to(RUNNER.resolve())
    env = {k: v for k, v in os.environ.items() if k not in ("CI_NODE_INDEX", "CI_NODE_TOTAL")}
    env["PATH"] = f"{bin_dir}:{env.get('PATH', '')}"
    yield tmp_path, env
    shutil.rmtree(BUILD.resolve() / "package", ignore_errors=True)


def run_shell(command, cwd, env):
    return subprocess.run(["bash", "-e", "-c", command], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)


def test_the_package_step_makes_what_is_installed(workspace):
    """cpack as written, on the build under test: what it makes is what the install step's
    pattern (and the artifact's) names, one file each."""
    if os.environ.get("PACKAGE_STEP", "1") == "0":
        pytest.skip("a sanitizer build is no package to ship")
    cwd, env = workspace
    jobs = gitlab_jobs()
    cpack = next(c for c in jobs["packages"]["script"] if c.startswith("cpack "))
    made = run_shell(cpack, cwd, env)
    assert made.returncode == 0, made.stdout + made.stderr
    install = next(c for c in jobs["scenarios"]["script"] if "apt-get install" in c)
    matches = glob.glob(str(cwd / shlex.split(install)[-1]))
    assert len(matches) == 1, matches
    assert len(glob.glob(str(cwd / jobs["packages"]["artifacts"]["paths"][0]))) == 2
    listed = subprocess.run(["dpkg-deb", "--field", matches[0], "Package"], capture_output=True,
                            text=True)
    assert listed.stdout.strip() == "tavrik-terminal-emulator"


def share_commands(system):
    """Each share's emulator-run command and its JUnit file, as its CI system runs it."""
    if system == "GitLab CI":
        job = gitlab_jobs()["scenarios"]
        total = job["parallel"]
        command = next(c for c in job["script"] if c.startswith("emulator-run "))
        return [({"CI_NODE_INDEX": str(k), "CI_NODE_TOTAL": str(total)}, command,
                 f"junit-{k}.xml") for k in range(1, total + 1)]
    job = GITHUB["scenarios"]
    shares = job["strategy"]["matrix"]["share"]
    command = next(c for c in github_runs(job) if c.startswith("emulator-run "))
    result = []
    for index, share in enumerate(shares):
        expanded = (command.replace("${{ matrix.share }}", str(share))
                    .replace("${{ strategy.job-total }}", str(len(shares)))
                    .replace("${{ strategy.job-index }}", str(index)))
        assert "${{" not in expanded, expanded
        result.append(({}, expanded, f"junit-{share}.xml"))
    return result


@pytest.mark.parametrize("system", ["GitLab CI", "GitHub Actions"])
def test_each_share_plays_its_files_and_only_the_planted_failure_fails(workspace, system):
    cwd, env = workspace
    played = {}
    for variables, command, junit in share_commands(system):
        result = run_shell(command, cwd, dict(env, **variables))
        cases = ET.parse(cwd / junit).getroot().iter("testcase")
        outcomes = {pathlib.Path(case.get("file")).name: case.find("failure") is None
                    for case in cases}
        assert outcomes, f"{junit}: no scenario played"
        # The share fails exactly when it holds the planted file, which alone fails in it.
        assert result.returncode == (1 if PLANTED in outcomes else 0), result.stdout + result.stderr
        assert outcomes == {name: name != PLANTED for name in outcomes}, outcomes
        assert not set(outcomes) & set(played), (junit, outcomes, played)
        played.update(outcomes)
    # Together the shares played every file once.
    assert sorted(played) == FILES
