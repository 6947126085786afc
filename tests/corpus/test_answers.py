"""The answer cache as the worker processes of one machine share it: what its key holds, one request for each
answer however many threads and processes ask at once, and a file that a killed writer or a stranger leaves."""

from __future__ import annotations

import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from kestor.tavi.corpus.asking.cache import AnswerCache, endpoint_of, request_key
from kestor.tavi.corpus.asking.sharing import Sharing
from kestor.tavi.corpus.exits import CacheFileError

REQUEST = {
    "model": "gpt-4o-mini",
    "messages": [{"role": "system", "content": "JSON"}, {"role": "user", "content": "台风导致停电。"}],
    "n": 1,
    "temperature": 0.0,
    "response_format": {"type": "json_object"},
}
ENDPOINT = "https://api.example.com/v1"


def key(endpoint: str = ENDPOINT, **changes: object) -> bytes | None:
    return request_key(endpoint_of(endpoint), {**REQUEST, **changes})


def test_the_key_holds_what_decides_the_answer_and_nothing_else():
    from openai import NOT_GIVEN

    same = key()
    assert same is not None and len(same) == 32
    decides = [
        key(model="gpt-4o"),
        key(temperature=0.7),
        key(messages=[REQUEST["messages"][0], {"role": "user", "content": "台风导致停电"}]),
        key(response_format={"type": "text"}),
        key(seed=1),
        key("https://other.example.com/v1"),
        key("https://api.example.com:8443/v1"),
        key("https://api.example.com/v2"),
        key("http://api.example.com/v1"),
    ]
    assert same not in decides and len(set(decides)) == len(decides)
    # Credentials, the query where some providers take a key, how the URL is spelt, and how the request travels.
    assert {
        key("https://user:secret@API.example.com:443/v1/?api-key=k"),
        key(timeout=30.0, extra_headers={"X-Trace": "1"}),
        key(max_tokens=NOT_GIVEN),
        request_key(endpoint_of(ENDPOINT), dict(reversed(list(REQUEST.items())))),
    } == {same}
    assert key(temperature=float("nan")) is None and key(stop=object()) is None  # not plain data: not cached


WRITER = textwrap.dedent(
    """
    import os, sys, threading, time
    from kestor.tavi.corpus.asking.cache import AnswerCache
    from kestor.tavi.corpus.asking.sharing import Sharing

    path, log, keys = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sharing = Sharing(AnswerCache(path))
    got = {}

    def send(number):
        with open(log, "a") as handle:
            handle.write(f"{number}\\n")
        time.sleep(0.02)
        return "fresh", f'{{"answer": {number}}}'

    def ask(thread):
        for number in range(keys):
            number = (number + thread) % keys  # the threads start at different keys
            answered = sharing.ask(number.to_bytes(32, "big"), "m", lambda: send(number))
            got[number] = answered.completion

    threads = [threading.Thread(target=ask, args=(n,)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    sharing.flush()
    assert got == {n: f'{{"answer": {n}}}' for n in range(keys)}, got
    """
)
FILLER = textwrap.dedent(
    """
    import sys
    from kestor.tavi.corpus.asking.cache import AnswerCache
    cache = AnswerCache(sys.argv[1])
    print("writing", flush=True)
    for number in range(10**9):
        cache.put(b"filler" + number.to_bytes(26, "big"), "x" * 2000, "filler")
    """
)


@pytest.mark.slow
def test_processes_and_threads_asking_at_once_send_each_request_once_and_a_killed_writer_harms_nothing(tmp_path):
    path, log, keys = tmp_path / "answers.sqlite3", tmp_path / "sent.log", 25
    filler = subprocess.Popen([sys.executable, "-c", FILLER, str(path)], stdout=subprocess.PIPE, text=True)
    assert filler.stdout is not None and filler.stdout.readline() == "writing\n"
    writers = [
        subprocess.Popen([sys.executable, "-c", WRITER, str(path), str(log), str(keys)], stderr=subprocess.PIPE)
        for _ in range(3)
    ]
    time.sleep(0.3)
    filler.send_signal(signal.SIGKILL)  # mid-write, as a worker the system kills
    filler.communicate()
    for writer in writers:
        _, errors = writer.communicate(timeout=120)
        assert writer.returncode == 0, errors
    assert sorted(int(line) for line in log.read_text().split()) == list(range(keys))

    cache = AnswerCache(path)
    assert cache.damage() is None
    assert cache.contents().by_model["m"] == keys and cache.contents().by_model["filler"] > 0
    assert cache.get((3).to_bytes(32, "big")) == '{"answer": 3}'


def test_a_claim_left_by_a_dead_process_is_taken_over_at_once_and_a_failed_call_is_not_kept(tmp_path):
    cache = AnswerCache(tmp_path / "answers.sqlite3")
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    dead = f"{socket.gethostname()} {int(gone.stdout)} 0"
    never = time.time() + 3600
    assert cache.claim(b"k" * 32, dead, never, time.time(), lambda owner: True) == (True, None)
    sharing = Sharing(cache)

    def fail() -> tuple[object, str | None]:
        raise ConnectionError("refused")

    with pytest.raises(ConnectionError):
        sharing.ask(b"k" * 32, "m", fail)
    assert cache.get(b"k" * 32) is None
    answered = sharing.ask(b"k" * 32, "m", lambda: ("fresh", "kept"))
    assert (answered.response, sharing.ask(b"k" * 32, "m", fail).completion) == ("fresh", "kept")


def test_a_request_of_several_keys_asks_only_those_nobody_asks_and_a_failed_one_leaves_them_to_the_waiters(tmp_path):
    sharing = Sharing(AnswerCache(tmp_path / "answers.sqlite3"))
    sent: list[list[bytes]] = []
    leading, fail = threading.Event(), threading.Event()

    def send(keys: list[bytes]) -> tuple[str, list[str | None]]:
        sent.append(keys)
        if b"x" in keys:  # the first group's request: held until the second one's goes, then failed
            leading.set()
            fail.wait(10)
            raise ConnectionError("refused")
        fail.set()  # the second group waits for y by now
        return "fresh", [key.decode() for key in keys]

    def first() -> None:
        with pytest.raises(ConnectionError):
            sharing.ask_all([b"x", b"y"], "m", send)

    leader = threading.Thread(target=first)
    leader.start()
    assert leading.wait(10)
    answered = sharing.ask_all([b"y", b"z"], "m", send)
    leader.join()
    # z went at once, y once the request that carried it failed; then both are kept and asked of nobody again.
    assert sent == [[b"x", b"y"], [b"z"], [b"y"]]
    assert [(answer.response, answer.completion) for answer in answered] == [("fresh", "y"), ("fresh", "z")]
    sharing.flush()
    assert [answer.response for answer in sharing.ask_all([b"z", b"y"], "m", send)] == [None, None]
    assert len(sent) == 3


def test_a_cache_file_gone_while_asking_is_asked_around_and_its_answers_are_waited_for_no_longer(tmp_path):
    sharing = Sharing(AnswerCache(tmp_path / "gone" / "answers.sqlite3"))
    shutil.rmtree(tmp_path / "gone")  # the writer's thread cannot open it now
    assert sharing.ask(b"k" * 32, "m", lambda: ("fresh", "kept")).response == "fresh"
    flushed = threading.Thread(target=sharing.flush, daemon=True)
    flushed.start()
    flushed.join(10)
    assert not flushed.is_alive() and sharing.errors > 0


def test_a_file_that_is_not_a_cache_of_this_format_is_refused_and_a_damaged_answer_is_not_served(tmp_path):
    (tmp_path / "text").write_text("not a database " * 100)
    other = sqlite3.connect(tmp_path / "other")
    other.execute("CREATE TABLE notes (text)")
    other.commit()
    other.close()
    older = AnswerCache(tmp_path / "older")
    older.put(b"k" * 32, '{"answer": 1}', "m")
    older.close()
    changing = sqlite3.connect(tmp_path / "older")
    changing.execute("PRAGMA user_version=99")
    changing.execute("UPDATE answers SET completion = '{\"answer\": 2}'")
    changing.commit()
    with pytest.raises(CacheFileError, match=r"not a readable SQLite file|cannot open") as text:
        AnswerCache(tmp_path / "text")
    with pytest.raises(CacheFileError, match="not an answer cache of kestor-corpus") as stranger:
        AnswerCache(tmp_path / "other")
    with pytest.raises(CacheFileError, match=r"another version of kestor-corpus \(format 99") as version:
        AnswerCache(tmp_path / "older")
    assert (text.value.ours, stranger.value.ours, version.value.ours) == (False, False, True)
    changing.execute("PRAGMA user_version=1")
    changing.commit()
    assert AnswerCache(tmp_path / "older").get(b"k" * 32) is None  # its bytes are not those that were stored
