"""The recorded cluster answers that the C++ round-trip tests read must still be what the
simulated cluster answers to the plugin's Job and Service objects."""

import importlib.util
import os

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SCRIPT = os.path.join(ROOT, "tests", "cpp", "vorlent", "impls", "kubernetes", "fixtures",
                      "record_fixtures.py")


def load_recorder():
    spec = importlib.util.spec_from_file_location("record_fixtures", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_recorded_answers_match_the_simulated_cluster():
    recorder = load_recorder()
    answers = recorder.record_all()
    assert answers, "no cases recorded"
    problems = recorder.check(answers)
    assert not problems, "\n".join(problems)


def test_masking_hides_only_values_that_vary():
    recorder = load_recorder()
    recorded = {"metadata": {"uid": "a", "name": "j"}, "status": {"startTime": "t1", "active": 1}}
    same_but_later = {"metadata": {"uid": "b", "name": "j"}, "status": {"startTime": "t2", "active": 1}}
    changed = {"metadata": {"uid": "b", "name": "j"}, "status": {"startTime": "t2"}}
    assert recorder.mask(recorded) == recorder.mask(same_but_later)
    assert recorder.mask(recorded) != recorder.mask(changed)
