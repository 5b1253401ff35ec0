"""The status listing of installed instances."""

import os
import shutil
import stat
import time

from output import RESET, field, scrub, sgr, warning_box

EMPTY = "\033[33m<empty>\033[0m"


def listing(sandbox):
    result = sandbox.run("status")
    assert result.returncode == 0
    out = scrub(result.stdout)
    return out[out.index("*" * 50 + "\n", 60) + 51:]  # after the banner


def badge(ident, kind):
    return ("\n" + sgr("46", "97") + " " + ident + " " + RESET +
            sgr("36") + " " + kind + RESET + "\n")


def test_no_instances(deployed):
    assert listing(deployed) == "\n  " + RESET + "There are no instances deployed on current machine" + RESET


def test_core_adapter_and_dashboard(deployed):
    deployed.add_instance("c1", {"app": 2, "id": "c1", "port": 45001,
                                 "adapter_a_host": "a.example", "adapter_a_port": 45010,
                                 "adapter_c_host": "", "comment": "main core"})
    out = listing(deployed)
    assert out == (badge("c1", "zq-core") + "  " + RESET + "main core" + RESET + "\n" +
                   field("Port", "45001", 12) + field("Adapter A", "a.example:45010", 12) +
                   field("Adapter B", EMPTY, 12))


def test_adapter_shows_exchange_ticker_and_account(deployed):
    deployed.add_instance("ad1", {"app": 3, "id": "ad1", "port": 45002, "exchange": 1,
                                  "ticker": "BTC-USDT", "symbol_account": "4410-kxvt"})
    deployed.add_instance("dashboard", {"app": 4, "id": "dashboard", "port": 443})
    out = listing(deployed)
    assert (badge("ad1", "zq-adapter") + field("Port", "45002", 12) + field("Exchange", "OKX", 12) +
            field("Symbol", "BTC-USDT", 12) + field("Account", "4410-kxvt", 12)) in out
    assert badge("dashboard", "zq-dashboard") + field("Port", "443", 12) in out


def test_adapter_without_values_shows_empty_markers(deployed):
    deployed.add_instance("ad2", {"app": 3, "id": "ad2"})
    out = listing(deployed)
    assert out == (badge("ad2", "zq-adapter") + field("Port", "0", 12) + field("Exchange", EMPTY, 12)
                   + field("Symbol", EMPTY, 12) + field("Account", EMPTY, 12))


def test_long_comment_wraps_with_indent(deployed):
    words = ["word%02d" % i for i in range(20)]  # 7 bytes each with the blank
    deployed.add_instance("c2", {"app": 2, "id": "c2", "port": 45003, "comment": " ".join(words)})
    out = listing(deployed)
    first = " ".join(words[:13]) + " "   # 13 words: 91 columns, the 14th would pass 96
    second = " ".join(words[13:])
    assert "  " + RESET + first + "\n  " + second + RESET + "\n" in out


def test_broken_files_and_directories_without_id(deployed):
    deployed.add_instance("empty", None, raw="")
    deployed.add_instance("noid", {"app": 2, "port": 45001})
    deployed.add_instance("badtype", {"app": 2, "id": "badtype", "port": "45001"})
    deployed.path("/etc/kovrin-ng/nofile").mkdir()
    deployed.add_instance("ok", {"app": 4, "id": "dashboard", "port": 443})
    out = listing(deployed)
    assert out.count("Corrupted instance?") == 2
    assert ('Error while parsing the instance\'s configuration file "/etc/kovrin-ng/empty/configuration.json"'
            in out)
    assert '"/etc/kovrin-ng/badtype/configuration.json"' in out
    assert "noid" not in out and "nofile" not in out
    assert badge("dashboard", "zq-dashboard") in out


def test_a_second_status_shows_every_change_since_the_first(deployed):
    """Instances that have not changed for a while are kept between runs; any
    change to their files still shows on the next run."""
    deployed.add_instance("ad1", {"app": 3, "id": "ad1", "port": 45002, "exchange": 1,
                                  "ticker": "BTC-USDT", "symbol_account": "4410-kxvt"})
    deployed.add_instance("ad2", {"app": 3, "id": "ad2", "port": 45005})
    deployed.add_instance("c1", {"app": 2, "id": "c1", "port": 45001, "comment": "main core"})
    fresh = listing(deployed)
    time.sleep(2.2)  # the files settle
    assert listing(deployed) == fresh
    cache = deployed.path("/var/cache/kovrin-ng/registry")
    assert stat.S_IMODE(os.stat(cache).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(cache.parent).st_mode) == 0o700
    assert listing(deployed) == fresh

    # Rewritten in place, same size, at once: another change time.
    ad1 = deployed.path("/etc/kovrin-ng/ad1/configuration.json")
    text = ad1.read_bytes()
    with open(ad1, "r+b") as f:
        f.write(text.replace(b"45002", b"45003"))
    # Replaced by another file, and removed.
    deployed.add_instance("c1", {"app": 2, "id": "c1", "port": 45001, "comment": "spare core"})
    shutil.rmtree(deployed.path("/etc/kovrin-ng/ad2"))
    changed = listing(deployed)
    assert field("Port", "45003", 12) in changed and "45002" not in changed
    assert "spare core" in changed and "main core" not in changed
    assert "ad2" not in changed and "45005" not in changed

    # A damaged cache is read as none.
    cache.write_bytes(b"kovrin-ng registry cache 1\n3:ad1")
    assert listing(deployed) == changed

    # What was kept of the instances goes with them.
    assert deployed.run("undeploy", input="yes\n").returncode == 0
    assert not deployed.path("/var/cache/kovrin-ng").exists()
