"""The kubelet's expansion of a container's command, args and environment values, as the stand-ins
run it; the cases are the kubelet's own (third_party/forked/golang/expansion)."""

import pytest

from simcluster.expansion import container_env, expand, expanded_container, mapping_for

CASES = [
    ("whole string", "$(VAR_A)", "A"),
    ("repeat", "$(VAR_A)-$(VAR_A)", "A-A"),
    ("beginning", "$(VAR_A)-1", "A-1"),
    ("middle", "___$(VAR_B)___", "___B___"),
    ("end", "___$(VAR_C)", "___C"),
    ("compound", "$(VAR_A)_$(VAR_B)_$(VAR_C)", "A_B_C"),
    ("escape & expand", "$$(VAR_B)_$(VAR_A)", "$(VAR_B)_A"),
    ("compound escape", "$$(VAR_A)_$$(VAR_B)", "$(VAR_A)_$(VAR_B)"),
    ("mixed in escapes", "f000-$$VAR_A", "f000-$VAR_A"),
    ("backslash escape ignored", "foo\\$(VAR_C)bar", "foo\\Cbar"),
    ("backslash escape ignored 2", "foo\\\\$(VAR_C)bar", "foo\\\\Cbar"),
    ("lots of backslashes", "foo\\\\\\\\$(VAR_A)bar", "foo\\\\\\\\Abar"),
    ("nested var references", "$(VAR_A$(VAR_B))", "$(VAR_A$(VAR_B))"),
    ("nested var references second type", "$(VAR_A$(VAR_B)", "$(VAR_A$(VAR_B)"),
    ("value is a reference", "$(VAR_REF)", "$(VAR_A)"),
    ("value is a reference x 2", "%%$(VAR_REF)--$(VAR_REF)%%", "%%$(VAR_A)--$(VAR_A)%%"),
    ("empty var", "foo$(VAR_EMPTY)bar", "foobar"),
    ("unterminated expression", "foo$(VAR_Awhoops!", "foo$(VAR_Awhoops!"),
    ("expression without operator", "f00__(VAR_A)__", "f00__(VAR_A)__"),
    ("shell special vars pass through", "$?_boo_$!", "$?_boo_$!"),
    ("bare operators are ignored", "$VAR_A", "$VAR_A"),
    ("undefined vars are passed through", "$(VAR_DNE)", "$(VAR_DNE)"),
    ("multiple (even) operators, var undefined", "$$$$$$(BIG_MONEY)", "$$$(BIG_MONEY)"),
    ("multiple (even) operators, var defined", "$$$$$$(VAR_A)", "$$$(VAR_A)"),
    ("multiple (odd) operators, var undefined", "$$$$$$$(GOOD_ODDS)", "$$$$(GOOD_ODDS)"),
    ("multiple (odd) operators, var defined", "$$$$$$$(VAR_A)", "$$$A"),
    ("missing open expression", "$VAR_A)", "$VAR_A)"),
    ("shell syntax ignored", "${VAR_A}", "${VAR_A}"),
    ("trailing incomplete expression not consumed", "$(VAR_B)_______$(A", "B_______$(A"),
    ("trailing incomplete expression, no content, is not consumed", "$(VAR_C)_______$(", "C_______$("),
    ("operator at end of input string is preserved", "$(VAR_A)foobarzab$", "Afoobarzab$"),
    ("shell escaped incomplete expr", "foo-\\$(VAR_A", "foo-\\$(VAR_A"),
    ("lots of $( in middle", "--$($($($($--", "--$($($($($--"),
    ("lots of $( in beginning", "$($($($($--foo$(", "$($($($($--foo$("),
    ("lots of $( at end", "foo0--$($($($(", "foo0--$($($($("),
    ("escaped operators in variable names are not escaped", "$(foo$$var)", "$(foo$$var)"),
    ("newline not expanded", "\n", "\n"),
]

# One context, and the same variables split over two (the first found wins).
MAPPINGS = {
    "single": mapping_for({"VAR_A": "A", "VAR_B": "B", "VAR_C": "C", "VAR_REF": "$(VAR_A)", "VAR_EMPTY": ""}),
    "dual": mapping_for({"VAR_A": "A", "VAR_EMPTY": ""}, {"VAR_B": "B", "VAR_C": "C", "VAR_REF": "$(VAR_A)"}),
}


@pytest.mark.parametrize("mapping", sorted(MAPPINGS))
@pytest.mark.parametrize("name,text,expected", CASES, ids=[c[0] for c in CASES])
def test_expansion_cases(mapping, name, text, expected):
    assert expand(text, MAPPINGS[mapping]) == expected


def test_env_values_refer_to_earlier_entries_and_the_command_to_the_final_ones():
    container = {
        "command": ["/bin/sh"],
        "args": ["-c", "echo $(FOO) $(ZOO) $(BLU) $(LATE) $$(FOO) $(KUBERNETES_SERVICE_PORT) $(NONE)"],
        "workingDir": "/w/$(FOO)",
        "env": [{"name": "FOO", "value": "bar"}, {"name": "ZOO", "value": "$(FOO)-1"},
                {"name": "BLU", "value": "$(ZOO)-2"}, {"name": "EARLY", "value": "$(LATE)"},
                {"name": "LATE", "value": "late"}, {"name": "EMPTY"},
                # a later entry of a name replaces the earlier one, for the command too
                {"name": "FOO", "value": "$(FOO)$(FOO)"}],
        "lifecycle": {"preStop": {"exec": {"command": ["/bin/sh", "-c", "echo $(FOO)"]}}},
    }
    env = container_env(container)
    assert {k: env[k] for k in ("FOO", "ZOO", "BLU", "EARLY", "LATE", "EMPTY")} == {
        "FOO": "barbar", "ZOO": "bar-1", "BLU": "bar-1-2", "EARLY": "$(LATE)", "LATE": "late", "EMPTY": ""}
    ran = expanded_container(container)
    assert ran["command"] == ["/bin/sh"]
    assert ran["args"] == ["-c", "echo barbar bar-1 bar-1-2 late $(FOO) 443 $(NONE)"]
    # neither the working directory nor a hook's command is expanded
    assert ran["workingDir"] == "/w/$(FOO)"
    assert ran["lifecycle"] == container["lifecycle"]
    assert [e["value"] for e in ran["env"]] == ["barbar", "bar-1", "bar-1-2", "$(LATE)", "late", "", "barbar"]
    # the posted container is left as it is
    assert container["args"][1].startswith("echo $(FOO)")



# The kubelet reads a text byte by byte: a "$" before a character of several bytes takes only the
# first of them, as a character of its own, so the text changes; a doubled "$" keeps it whole.
# (What the kubelet's own code gives, compared byte for byte.)
BYTE_CASES = [
    ("$é", b"$\xc3\x83\xa9"),
    ("$\u20ac!", b"$\xc3\xa2\x82\xac!"),
    ("$$é", "$é".encode()),
    ("$(é)", b"E"),
    ("é$(A)$", "éa$".encode()),
]


@pytest.mark.parametrize("text,expected", BYTE_CASES)
def test_expansion_works_on_bytes(text, expected):
    got = expand(text, mapping_for({"é": "E", "A": "a"}))
    assert got.encode("utf-8", "surrogateescape") == expected
