"""The module's face: attributes, docstrings, signatures, binding and the constructor."""
import sys
import weakref

import pytest

import vexmora
from conftest import run_python
import expected_docs

Scheduler = vexmora.Scheduler


def notes(exc_info):
    return getattr(exc_info.value, "__notes__", [])


needs_notes = pytest.mark.skipif(sys.version_info < (3, 11), reason="add_note is 3.11+")


def test_module_attributes():
    assert vexmora.__all__ == ["JobDecorator", "Scheduler"]
    assert vexmora.__doc__ == ""
    public = {name for name in dir(vexmora) if not name.startswith("__")}
    assert public == {"JobDecorator", "Scheduler"}
    assert not hasattr(vexmora, "InternalFailure")
    assert not hasattr(vexmora, "EveryDecorator")


def test_class_identity():
    assert Scheduler.__module__ == "vexmora"
    assert Scheduler.__qualname__ == "Scheduler"
    assert Scheduler.__doc__ == ""
    assert Scheduler.__text_signature__ == "(max_workers=...)"
    assert vexmora.JobDecorator.__module__ == "vexmora"
    assert vexmora.JobDecorator.__doc__ == expected_docs.JOBDECORATOR


@pytest.mark.parametrize(
    "name",
    ["every", "cron", "list_jobs", "remove_job", "run", "start_background", "shutdown"],
)
def test_method_docstrings_and_signatures(name):
    full = getattr(expected_docs, name.upper())
    signature_line, body = full.split("\n--\n\n", 1)
    method = getattr(Scheduler, name)
    assert method.__doc__ == body
    assert method.__text_signature__ == signature_line[len(name):]


def test_method_order():
    names = [n for n in Scheduler.__dict__ if not n.startswith("__")]
    assert names == ["every", "cron", "list_jobs", "remove_job", "run", "start_background",
                     "shutdown"]


def test_instances_have_no_dict_and_no_weakrefs():
    s = Scheduler()
    with pytest.raises(AttributeError):
        s.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(s)
    d = s.every("5s")
    with pytest.raises(AttributeError):
        d.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(d)


def test_job_decorator_cannot_be_instantiated():
    with pytest.raises(TypeError):
        vexmora.JobDecorator()


@pytest.mark.parametrize("base", [Scheduler, vexmora.JobDecorator])
def test_classes_cannot_be_subclassed(base):
    with pytest.raises(TypeError):
        type("Sub", (base,), {})


def f():
    pass


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda s: s.every(),
         "Scheduler.every() missing 1 required positional argument: 'interval'"),
        (lambda s: s.cron(),
         "Scheduler.cron() missing 1 required positional argument: 'expression'"),
        (lambda s: s.every("5s", f, 0, 0.5, None, 1, 7),
         "Scheduler.every() takes from 1 to 6 positional arguments but 7 were given"),
        (lambda s: s.every("5s", bogus=1),
         "Scheduler.every() got an unexpected keyword argument 'bogus'"),
        (lambda s: s.every("5s", interval="5s"),
         "Scheduler.every() got multiple values for argument 'interval'"),
        (lambda s: s.every(callback=f),
         "Scheduler.every() missing 1 required positional argument: 'interval'"),
        (lambda s: s.remove_job(),
         "Scheduler.remove_job() missing 1 required positional argument: 'job_id'"),
        (lambda s: s.remove_job("a", "b"),
         "Scheduler.remove_job() takes 1 positional argument but 2 were given"),
        (lambda s: Scheduler(1, 2),
         "Scheduler.__new__() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda s: Scheduler(workers=2),
         "Scheduler.__new__() got an unexpected keyword argument 'workers'"),
        (lambda s: s.every("5s")(),
         "JobDecorator.__call__() missing 1 required positional argument: 'callback'"),
        (lambda s: s.every("5s")(f, f),
         "JobDecorator.__call__() takes 1 positional argument but 2 were given"),
    ],
)
def test_binding_errors(call, message):
    s = Scheduler()
    with pytest.raises(TypeError) as exc:
        call(s)
    assert str(exc.value) == message


@pytest.mark.parametrize("name", ["list_jobs", "run", "start_background", "shutdown"])
def test_methods_without_parameters_take_no_arguments(name):
    with pytest.raises(TypeError):
        getattr(Scheduler(), name)(1)


def test_keywords_bind_by_name():
    s = Scheduler(max_workers=2)
    job_id = s.every(callback=f, interval="5s", max_instances=2, timeout=1.5)
    (entry,) = s.list_jobs()
    assert entry["id"] == job_id
    assert entry["max_instances"] == 2 and entry["timeout"] == 1.5
    s.remove_job(job_id=job_id)
    assert s.list_jobs() == []


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize("value", [1, True, 3, Index(3), 2**64 - 1])
def test_constructor_accepts(value):
    Scheduler(value)
    Scheduler(max_workers=value)


@pytest.mark.parametrize(
    "value, exc_type",
    [
        (-1, OverflowError),
        (2**64, OverflowError),
        (2.0, TypeError),
        (None, TypeError),
        ("4", TypeError),
        (Index(-1), OverflowError),
    ],
)
def test_constructor_conversion_failures(value, exc_type):
    with pytest.raises(exc_type) as exc:
        Scheduler(value)
    if sys.version_info >= (3, 11):
        assert "while processing 'max_workers'" in notes(exc)


@pytest.mark.parametrize("value", [0, False, Index(0)])
def test_constructor_rejects_zero_workers(value):
    with pytest.raises(ValueError) as exc:
        Scheduler(value)
    assert str(exc.value) == (
        "max_workers must be at least 1; a scheduler with no workers never runs anything"
    )


def test_error_kinds_map_to_exceptions():
    s = Scheduler()
    with pytest.raises(KeyError) as exc:
        s.remove_job("nope")
    assert exc.value.args == ("no job registered with id 'nope'",)
    with pytest.raises(ValueError) as exc:
        s.every(" bad ", f)
    assert exc.value.args == (
        "invalid interval ' bad ': expected formats like '10s', '5m' or '1h'",)
    with pytest.raises(ValueError) as exc:
        s.cron("bad", f)
    assert exc.value.args == (
        "invalid cron expression 'bad': expected 5 fields like '0 * * * *' "
        "(minute hour day-of-month month day-of-week)",)
    s.start_background()
    try:
        with pytest.raises(RuntimeError) as exc:
            s.start_background()
        assert exc.value.args == ("scheduler is already running in the background",)
    finally:
        s.shutdown()


@needs_notes
def test_conversion_note_is_added():
    with pytest.raises(TypeError) as exc:
        Scheduler().every(5, f)
    assert str(exc.value) == "'int' object is not an instance of 'str'"
    assert notes(exc) == ["while processing 'interval'"]


def test_conversion_without_add_note_keeps_the_exception():
    # Before 3.11 there is no add_note; the exception is raised as it is.
    with pytest.raises(TypeError) as exc:
        Scheduler().every(5, f)
    if sys.version_info < (3, 11):
        assert not hasattr(exc.value, "__notes__")


def test_constructing_starts_no_thread():
    out = run_python(
        """
        import threading, os, vexmora
        before = len(os.listdir('/proc/self/task'))
        s = vexmora.Scheduler(8)
        s.every('5s', print)
        print(len(os.listdir('/proc/self/task')) - before)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "0"


def test_reimport_after_removal_reuses_the_classes():
    out = run_python(
        """
        import sys, vexmora
        first = vexmora.Scheduler
        del sys.modules['vexmora']
        import vexmora as again
        print(again.Scheduler is first, again.__all__)
        """
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "True ['JobDecorator', 'Scheduler']"
