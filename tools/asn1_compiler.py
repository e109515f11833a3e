#!/usr/bin/env python3
"""Compiles an ASN.1 description into a program for the kernel's BER decoder.

    asn1_compiler.py GRAMMAR.asn1 OUTPUT.cc NAME

writes OUTPUT.cc defining `const asn1_grammar NAME_grammar` (program bytes and
action table) and declaring the action functions it calls.

The description is a list of type assignments; the first one is decoded.
Elements carry actions as `({ name })` after their type; after
`SEQUENCE OF T` the action is the whole list's (an action for each member
goes on the assignment of T). Supported: SEQUENCE,
SET, SEQUENCE OF, SET OF, CHOICE, ANY, the universal primitive types,
[CLASS n] IMPLICIT/EXPLICIT tags (explicit by default), OPTIONAL and DEFAULT,
and references to other assignments.

Layout: constructed elements that may be absent (optional ones, CHOICE
alternatives) and every SEQUENCE OF / SET OF body are sub-grammars reached
by a call; the rest is inline. Jump and loop targets and the return offsets
of calls are single bytes, so the sub-grammars are placed where their entry
points fall in the first 256 bytes and every call ends there too; when the
program does not fit, a SEQUENCE or SET that the grammar has more than once
becomes one sub-grammar called from each place, and the tool fails when even
that does not fit.
"""

import re
import sys

from generated_file import write_if_changed

UNIVERSAL = {
    "BOOLEAN": 1, "INTEGER": 2, "BIT STRING": 3, "OCTET STRING": 4, "NULL": 5,
    "OBJECT IDENTIFIER": 6, "ENUMERATED": 10, "UTF8String": 12,
    "NumericString": 18, "PrintableString": 19, "TeletexString": 20,
    "T61String": 20, "VideotexString": 21, "IA5String": 22, "UTCTime": 23,
    "GeneralizedTime": 24, "GraphicString": 25, "VisibleString": 26,
    "GeneralString": 27, "UniversalString": 28, "BMPString": 30,
}
CLASSES = {"UNIVERSAL": 0x00, "APPLICATION": 0x40, "CONTEXT": 0x80, "PRIVATE": 0xC0}
CONSTRUCTED = 0x20

OP = {
    "tag": 0x00, "tag_opt": 0x01, "tag_act": 0x02, "tag_act_opt": 0x03,
    "tag_call": 0x04, "tag_call_opt": 0x05, "any": 0x08, "any_opt": 0x09,
    "any_act": 0x0A, "any_act_opt": 0x0B, "alt_tag_opt": 0x11,
    "alt_tag_act_opt": 0x13, "alt_tag_call_opt": 0x15, "alt_any": 0x18,
    "alt_any_opt": 0x19, "alt_any_act": 0x1A, "alt_any_act_opt": 0x1B,
    "alt_end": 0x1C, "done": 0x1D, "act": 0x1E, "act_if_matched": 0x1F,
    "end_seq": 0x20, "end_set": 0x21, "end_seq_of": 0x22, "end_set_of": 0x23,
    "end_seq_act": 0x24, "end_set_act": 0x25, "end_seq_of_act": 0x26,
    "end_set_of_act": 0x27, "ret": 0x28,
}


class GrammarError(Exception):
    pass


# --- Parsing -----------------------------------------------------------------

TOKEN = re.compile(r"\s+|--[^\n]*|(::=|\(\{|\}\)|[{}\[\](),]|[A-Za-z][A-Za-z0-9_-]*|[0-9]+)")


def tokenize(text):
    tokens, pos = [], 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise GrammarError("unexpected text at %r" % text[pos:pos + 20])
        if m.group(1):
            tokens.append(m.group(1))
        pos = m.end()
    return tokens


class Type:
    """One type: kind is seq, set, seq_of, set_of, choice, any, prim or ref."""

    def __init__(self, kind):
        self.kind = kind
        self.tag = None          # identifier byte, None for CHOICE and ANY
        self.members = []        # (name, Type) for seq, set and choice
        self.element = None      # Type for seq_of and set_of
        self.ref = None
        self.explicit = None     # outer tag byte of an explicit tag
        self.optional = False
        self.action = None

    def key(self):
        parts = [self.kind, str(self.tag), str(self.explicit), str(self.optional),
                 str(self.action), str(self.ref)]
        if self.element:
            parts.append(self.element.key())
        for name, t in self.members:
            parts.append(name + ":" + t.key())
        return "(" + ",".join(parts) + ")"


class Parser:
    def __init__(self, tokens):
        self.t = tokens
        self.i = 0

    def peek(self, n=0):
        return self.t[self.i + n] if self.i + n < len(self.t) else None

    def take(self, want=None):
        tok = self.peek()
        if tok is None or (want is not None and tok != want):
            raise GrammarError("expected %r, found %r" % (want, tok))
        self.i += 1
        return tok

    def assignments(self):
        defs = []
        while self.peek() is not None:
            name = self.take()
            self.take("::=")
            defs.append((name, self.type()))
        return defs

    def type(self, suffix=True):
        tag_class = tag_num = None
        implicit = False
        if self.peek() == "[":
            self.take("[")
            tag_class = "CONTEXT"
            if self.peek() in CLASSES:
                tag_class = self.take()
            tag_num = int(self.take())
            self.take("]")
            if self.peek() in ("IMPLICIT", "EXPLICIT"):
                implicit = self.take() == "IMPLICIT"
        t = self.base_type()
        if tag_num is not None:
            if tag_num >= 31:
                raise GrammarError("tag numbers from 31 are not supported")
            tag = CLASSES[tag_class] | tag_num
            if implicit:
                if t.kind in ("choice", "any"):
                    raise GrammarError("an implicit tag needs a tagged type")
                if t.kind == "ref":
                    t.implicit_tag = tag
                else:
                    t.tag = tag | (t.tag & CONSTRUCTED)
            else:
                t.explicit = tag | CONSTRUCTED
        while suffix and self.peek() in ("OPTIONAL", "DEFAULT", "({"):
            tok = self.take()
            if tok == "OPTIONAL":
                t.optional = True
            elif tok == "DEFAULT":
                t.optional = True
                self.take()
            else:
                t.action = self.take()
                self.take("})")
        return t

    def base_type(self):
        tok = self.take()
        if tok in ("SEQUENCE", "SET"):
            if self.peek() == "OF":
                self.take("OF")
                t = Type("seq_of" if tok == "SEQUENCE" else "set_of")
                t.tag = 0x30 if tok == "SEQUENCE" else 0x31
                # What follows the element type belongs to the SEQUENCE OF.
                t.element = self.type(suffix=False)
                return t
            t = Type("seq" if tok == "SEQUENCE" else "set")
            t.tag = 0x30 if tok == "SEQUENCE" else 0x31
            t.members = self.members()
            return t
        if tok == "CHOICE":
            t = Type("choice")
            t.members = self.members()
            return t
        if tok == "ANY":
            return Type("any")
        for two in ("BIT", "OCTET", "OBJECT"):
            if tok == two:
                tok = tok + " " + self.take()
        if tok in UNIVERSAL:
            t = Type("prim")
            t.tag = UNIVERSAL[tok]
            return t
        t = Type("ref")
        t.ref = tok
        return t

    def members(self):
        self.take("{")
        out = []
        while True:
            name = self.take()
            out.append((name, self.type()))
            if self.peek() == ",":
                self.take(",")
                continue
            self.take("}")
            return out


def resolve(t, defs, depth=0):
    """Replaces references by a copy of the type they name, keeping the
    referencing element's tags, optionality and action."""
    if depth > 32:
        raise GrammarError("recursive type definitions are not supported")
    if t.kind == "ref":
        if t.ref not in defs:
            raise GrammarError("undefined type %s" % t.ref)
        base = resolve(defs[t.ref], defs, depth + 1)
        r = Type(base.kind)
        r.tag, r.members, r.element = base.tag, base.members, base.element
        r.explicit = base.explicit
        implicit = getattr(t, "implicit_tag", None)
        if implicit is not None:
            if r.explicit is not None:
                r.explicit = implicit | CONSTRUCTED
            elif r.tag is None:
                raise GrammarError("an implicit tag needs a tagged type")
            else:
                r.tag = implicit | (r.tag & CONSTRUCTED)
        if t.explicit is not None:
            if r.explicit is not None:
                raise GrammarError("two explicit tags on one element")
            r.explicit = t.explicit
        r.optional = t.optional or base.optional
        r.action = t.action or base.action
        return r
    out = Type(t.kind)
    out.tag, out.explicit, out.optional, out.action = t.tag, t.explicit, t.optional, t.action
    out.members = [(n, resolve(m, defs, depth + 1)) for n, m in t.members]
    if t.element:
        out.element = resolve(t.element, defs, depth + 1)
    return out


# --- Code generation ---------------------------------------------------------

class Compiler:
    def __init__(self, shared=None):
        self.actions = set()
        self.subs = {}        # key -> (label, ops)
        self.sub_order = []
        self.shared = shared or set()  # keys of bodies called rather than inlined

    def action(self, name):
        self.actions.add(name)
        return ("action", name)

    def new_sub(self, key, build):
        if key in self.subs:
            return self.subs[key][0]
        label = "sub%d" % len(self.subs)
        self.subs[key] = (label, None)
        ops = build(label)
        self.subs[key] = (label, ops)
        self.sub_order.append(key)
        return label

    def body(self, t, action):
        """Operations for the contents of a constructed type, ending with its
        end operation (which runs the action)."""
        ops = []
        if t.kind in ("seq", "set"):
            for _, m in t.members:
                ops += self.element(m, False)
            end = "end_seq" if t.kind == "seq" else "end_set"
            if action:
                ops.append([end + "_act", self.action(action)])
            else:
                ops.append([end])
        else:
            raise GrammarError("internal: body of %s" % t.kind)
        return ops

    def constructed_ops(self, t, outer_tag, inner, action, optional, cond):
        """A constructed element: inline when it must be present, else a
        call into a sub-grammar that ends with ret."""
        if not optional and not cond and t.kind in ("seq", "set") and inner is None:
            if body_key(t, outer_tag, action) not in self.shared:
                return [["tag", outer_tag]] + self.body(t, action)
        if not optional and not cond and inner is not None:
            return [["tag", outer_tag]] + inner + [["end_seq"]]
        key = t.key() + "|" + str(outer_tag) + "|" + str(action) + "|" + str(inner is not None)
        if t.kind in ("seq_of", "set_of") and inner is None:
            label = self.new_sub(key, lambda lb: self.of_body(t, action, lb))
        elif inner is not None:
            label = self.new_sub(key, lambda lb: inner + [["end_seq"], ["ret"]])
        else:
            label = self.new_sub(key, lambda lb: self.body(t, action) + [["ret"]])
        op = "alt_tag_call_opt" if cond else ("tag_call_opt" if optional else "tag_call")
        return [[op, outer_tag, ("label", label)]]

    def of_body(self, t, action, label):
        ops = self.element(t.element, False)
        end = "end_seq_of" if t.kind == "seq_of" else "end_set_of"
        if action:
            ops.append([end + "_act", ("label", label), self.action(action)])
        else:
            ops.append([end, ("label", label)])
        return ops + [["ret"]]

    def element(self, t, cond, action=None, opt=False):
        """Operations matching one element. cond: a CHOICE alternative after
        the first; opt: the first alternative, which must be skippable."""
        action = t.action or action
        optional = t.optional or cond or opt
        if t.explicit is not None:
            inner_t = Type(t.kind)
            inner_t.tag, inner_t.members, inner_t.element = t.tag, t.members, t.element
            inner = self.element(inner_t, False, action)
            return self.constructed_ops(t, t.explicit, inner, None, optional, cond)
        if t.kind == "choice":
            ops = []
            for i, (_, m) in enumerate(t.members):
                if m.optional:
                    raise GrammarError("optional CHOICE alternative")
                ops += self.element(m, i > 0, action, i == 0)
            if not t.optional:
                ops.append(["alt_end"])
            return ops
        if t.kind == "any":
            name = ("alt_any" if cond else "any") + ("_act" if action else "") + \
                ("_opt" if optional else "")
            return [[name] + ([self.action(action)] if action else [])]
        if t.kind == "prim":
            if cond:
                name = "alt_tag_act_opt" if action else "alt_tag_opt"
            else:
                name = "tag" + ("_act" if action else "") + ("_opt" if optional else "")
            return [[name, t.tag] + ([self.action(action)] if action else [])]
        if t.kind in ("seq", "set", "seq_of", "set_of"):
            return self.constructed_ops(t, t.tag, None, action, optional, cond)
        raise GrammarError("internal: element of %s" % t.kind)


def body_key(t, outer_tag, action):
    return t.key() + "|" + str(outer_tag) + "|" + str(action) + "|False"


def repeated_bodies(top):
    """Keys of the SEQUENCE and SET bodies that occur more than once."""
    seen, out = {}, set()

    def walk(t):
        if t.kind in ("seq", "set") and t.explicit is None:
            k = body_key(t, t.tag, t.action)
            seen[k] = seen.get(k, 0) + 1
            if seen[k] > 1:
                out.add(k)
                return
        for _, m in t.members:
            walk(m)
        if t.element:
            walk(t.element)
    walk(top)
    return out


def layout(main_ops, subs_ops, sub_first):
    """Places the main operations and the sub-grammars; returns the bytes or
    None when a target does not fit in one byte."""
    if sub_first:
        entry, rest = main_ops
        pieces = [("entry", entry)] + sorted(subs_ops + [("top", rest)],
                                             key=lambda p: size_of(p[1]))
    else:
        pieces = [("main", main_ops)] + list(subs_ops)
    labels, pos = {}, 0
    for label, ops in pieces:
        labels[label] = pos
        pos += size_of(ops)
    out = []
    for label, ops in pieces:
        for op in ops:
            # A call pushes the offset of the next operation: one byte too.
            if "call" in op[0] and len(out) + len(op) > 255:
                return None
            out.append(OP[op[0]])
            for arg in op[1:]:
                if isinstance(arg, tuple) and arg[0] == "label":
                    target = labels[arg[1]]
                    if target > 255:
                        return None
                    out.append(target)
                elif isinstance(arg, tuple):
                    out.append(arg[1])
                else:
                    out.append(arg)
    return out


def size_of(ops):
    return sum(len(op) for op in ops)


def compile_grammar(text):
    defs_list = Parser(tokenize(text)).assignments()
    if not defs_list:
        raise GrammarError("no type assignments")
    defs = dict(defs_list)
    top = resolve(defs_list[0][1], defs)
    try:
        return compile_top(top, set())
    except GrammarError:
        return compile_top(top, repeated_bodies(top))


def compile_top(top, shared):
    c = Compiler(shared)
    main = c.element(top, False) + [["done"]]
    actions = sorted(c.actions)
    index = {a: i for i, a in enumerate(actions)}

    def fix(ops):
        return [[op[0]] + [("a", index[a[1]]) if isinstance(a, tuple) and a[0] == "action" else a
                           for a in op[1:]] for op in ops]

    subs = [(c.subs[k][0], fix(c.subs[k][1])) for k in c.sub_order]
    main = fix(main)
    program = layout(main, subs, False)
    if program is None:
        # Enter the top element through a call so that the sub-grammars
        # (smallest first) take the first bytes.
        if top.kind not in ("seq", "set") or top.explicit is not None:
            raise GrammarError("program too large for one-byte targets")
        top_body = fix(c.body(top, top.action)) + [["ret"]]
        entry = [["tag_call", top.tag, ("label", "top")], ["done"]]
        program = layout((entry, top_body), subs, True)
        if program is None:
            raise GrammarError("program too large for one-byte targets")
    return program, actions


def emit(program, actions, name, source):
    lines = ["/* Generated by tools/asn1_compiler.py from %s; do not edit. */" % source,
             "#include <norva/asn1_decoder.h>", ""]
    for a in actions:
        lines.append("int %s(void *context, size_t hdrlen, unsigned char tag, const void *value,"
                     " size_t vlen);" % a)
    lines += ["", "namespace", "{", "", "constexpr unsigned char program[] = {"]
    for i in range(0, len(program), 12):
        lines.append("    " + ", ".join("0x%02x" % b for b in program[i:i + 12]) + ",")
    lines += ["};", ""]
    if actions:
        lines.append("constexpr asn1_action actions[] = {")
        for a in actions:
            lines.append("    %s," % a)
        lines += ["};", ""]
    lines += ["} // namespace", "",
              "extern const asn1_grammar %s_grammar;" % name,
              "constinit const asn1_grammar %s_grammar = {program, sizeof(program), %s};"
              % (name, "actions" if actions else "nullptr"), ""]
    return "\n".join(lines)


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: asn1_compiler.py GRAMMAR.asn1 OUTPUT.cc NAME")
    src, out, name = sys.argv[1:]
    try:
        with open(src) as f:
            program, actions = compile_grammar(f.read())
    except GrammarError as e:
        sys.exit("%s: %s" % (src, e))
    text = emit(program, actions, name, src.rsplit("/", 1)[-1])
    write_if_changed(out, text)


if __name__ == "__main__":
    main()
