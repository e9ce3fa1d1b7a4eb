#!/usr/bin/python3
"""onvif_wire_check.py SCHEMAS HOST USER PASSWORD [LABEL]

Checks every answer of the camera's ONVIF services against the published
service descriptions (WSDL) and schemas in the folder SCHEMAS (left as they
are on disk; the one adjustment libxml2 needs is made in memory).

For each service GetServices offers and each operation of its description,
it sends a minimal request built from the operation's input element (the
required children with placeholder values, tokens taken from the camera's
own earlier answers where there are some), logged in with a WS-Security
UsernameToken, and accepts the answer only when it is
  - the operation's output element, valid against the service's schema, or
  - a SOAP 1.2 fault, valid against the envelope schema, whose first subcode
    is an ONVIF error code (ter:).
Prints one line per failure (WIRE_VERBOSE=1: a line per answer) and a closing 'N passed, N failed' line; exits 1
on any failure.
"""
import base64
import copy
import datetime
import hashlib
import http.client
import os
import re
import sys
import urllib.parse

from lxml import etree

XS = "http://www.w3.org/2001/XMLSchema"
WSDL = "http://schemas.xmlsoap.org/wsdl/"
ENV = "http://www.w3.org/2003/05/soap-envelope"
TER = "http://www.onvif.org/ver10/error"
TDS = "http://www.onvif.org/ver10/device/wsdl"
WSA = "http://www.w3.org/2005/08/addressing"

# The descriptions, by the service namespace GetServices names.
SERVICES = {
    TDS: "onvif/ver10/device/wsdl/devicemgmt.wsdl",
    "http://www.onvif.org/ver10/events/wsdl": "onvif/ver10/events/wsdl/event.wsdl",
    "http://www.onvif.org/ver10/media/wsdl": "onvif/ver10/media/wsdl/media.wsdl",
    "http://www.onvif.org/ver20/media/wsdl": "onvif/ver20/media/wsdl/media.wsdl",
    "http://www.onvif.org/ver20/imaging/wsdl": "onvif/ver20/imaging/wsdl/imaging.wsdl",
    "http://www.onvif.org/ver20/ptz/wsdl": "onvif/ver20/ptz/wsdl/ptz.wsdl",
    "http://www.onvif.org/ver10/deviceIO/wsdl": "onvif/ver10/deviceio.wsdl",
    "http://www.onvif.org/ver10/recording/wsdl": "onvif/ver10/recording.wsdl",
    "http://www.onvif.org/ver10/replay/wsdl": "onvif/ver10/replay.wsdl",
    "http://www.onvif.org/ver10/search/wsdl": "onvif/ver10/search.wsdl",
}

# The events service's base notification operations (subscribe, renew,
# pause, pull) come from the OASIS description it binds.
EVENTS = "http://www.onvif.org/ver10/events/wsdl"
WSNT = "http://docs.oasis-open.org/wsn/b-2"
WSN_WSDL = "imports/bw-2.wsdl"

# Operations whose minimal request would cut the test off from the camera
# (a reboot, a factory reset, a new address, gateway or port, a firmware
# image, the network scripts run again for a host name or DNS servers).
SKIPPED = {"SystemReboot", "SetSystemFactoryDefault", "SetNetworkInterfaces", "SetNetworkProtocols",
           "SetNetworkDefaultGateway", "UpgradeSystemFirmware", "StartSystemRestore", "RestoreSystem",
           "SetHostname", "SetDNS"}

# Where a request's token element finds a value: the names of the elements
# of earlier answers that carry one (as a token attribute or as text).
TOKEN_SOURCES = {
    "ProfileToken": ["Profiles", "Profile", "ProfileToken"],
    "VideoSourceToken": ["VideoSources", "SourceToken", "VideoSourceToken"],
    "AudioSourceToken": ["AudioSources", "AudioSourceToken"],
    "NodeToken": ["PTZNode", "NodeToken"],
    "PTZConfigurationToken": ["PTZConfiguration"],
    "RecordingToken": ["RecordingToken", "RecordingItem"],
    "JobToken": ["JobToken", "JobItem"],
    "RelayOutputToken": ["RelayOutputs"],
    "Token": ["VideoSources"],
}


class Schemas:
    """Each service's inline schema as a schema of its own, imports read from
    the local copies."""

    def __init__(self, root):
        self.root = os.path.abspath(root)
        here = self

        class Local(etree.Resolver):
            def resolve(self, url, pubid, context):
                path = here.local_path(url)
                return self.resolve_string(here.text_of(path), context, base_url=path) if path else None

        self.parser = etree.XMLParser(remove_blank_text=True)
        self.parser.resolvers.add(Local())
        self.docs = {}

    def local_path(self, url):
        if url.startswith("file://"):
            url = url[len("file://"):]
        if url.startswith("/"):
            return url if os.path.exists(url) else None
        name = urllib.parse.urlparse(url).path.rstrip("/").rsplit("/", 1)[-1]
        if name == "onvif.xsd":
            return os.path.join(self.root, "onvif/ver10/schema/onvif.xsd")
        path = os.path.join(self.root, "imports", name)
        return path if os.path.exists(path) else None

    def text_of(self, path):
        with open(path, "rb") as f:
            text = f.read()
        if path.endswith("ver10/schema/onvif.xsd"):
            # libxml2 takes this wildcard after an optional element of the
            # same namespace as a non-deterministic content model.
            text = re.sub(rb'(<xs:complexType name="VideoSourceConfigurationOptionsExtension2">.*?'
                          rb'<xs:any namespace=")##targetNamespace', rb"\1##other", text, count=1, flags=re.S)
        return text

    def doc(self, path):
        path = os.path.abspath(path)
        if path not in self.docs:
            self.docs[path] = etree.fromstring(self.text_of(path), self.parser, base_url=path)
        return self.docs[path]

    def compile(self, schema_el, base):
        # The inline schema leans on the namespaces its WSDL declares.
        root = standalone(schema_el).getroot()
        for imp in root.iter("{%s}import" % XS, "{%s}include" % XS):
            loc = imp.get("schemaLocation")
            if loc:
                full = urllib.parse.urljoin(base, loc) if "://" not in loc else loc
                imp.set("schemaLocation", self.local_path(full) or full)
        text = etree.tostring(root)
        return etree.XMLSchema(etree.fromstring(text, self.parser, base_url=base))


class Types:
    """A plain index of the global declarations of the loaded schemas, to
    build minimal requests."""

    def __init__(self, schemas):
        self.schemas = schemas
        self.kinds = {k: {} for k in ("element", "complexType", "simpleType", "group", "attributeGroup")}
        self.seen = set()

    def add_schema(self, el, base):
        tns = el.get("targetNamespace")
        for child in el:
            kind = etree.QName(child).localname if isinstance(child.tag, str) else None
            if kind in self.kinds and child.get("name"):
                self.kinds[kind][(tns, child.get("name"))] = child
            if kind in ("import", "include") and child.get("schemaLocation"):
                loc = child.get("schemaLocation")
                full = urllib.parse.urljoin(base, loc) if "://" not in loc else loc
                path = self.schemas.local_path(full)
                if path and path not in self.seen:
                    self.seen.add(path)
                    self.add_schema(self.schemas.doc(path), path)

    def qname(self, el, text):
        prefix, _, local = text.rpartition(":")
        return (el.nsmap.get(prefix or None), local)


PLACEHOLDERS = {
    "boolean": "false", "int": "1", "integer": "1", "unsignedInt": "1", "nonNegativeInteger": "1",
    "positiveInteger": "1", "long": "1", "short": "1", "unsignedShort": "1", "unsignedLong": "1",
    "byte": "1", "unsignedByte": "1", "float": "0", "double": "0", "decimal": "0",
    "dateTime": "2026-01-01T00:00:00Z", "duration": "PT10S", "anyURI": "http://192.0.2.1/placeholder",
    "QName": "tt:Placeholder", "base64Binary": "AA==", "hexBinary": "00", "time": "00:00:00",
    "date": "2026-01-01", "NCName": "placeholder", "token": "placeholder", "string": "placeholder",
}


class Builder:
    """A minimal instance of an element: the required children, the first
    choice, the first enumeration value, placeholder texts and tokens."""

    def __init__(self, types, tokens):
        self.t = types
        self.tokens = tokens

    def element(self, decl, parent_ns, depth=0):
        if decl.get("ref"):
            key = self.t.qname(decl, decl.get("ref"))
            return self.element(self.t.kinds["element"][key], key[0], depth)
        schema = next(decl.iterancestors("{%s}schema" % XS))
        qualified = decl.getparent() is schema or schema.get("elementFormDefault") == "qualified"
        ns = schema.get("targetNamespace") if qualified else None
        el = etree.Element("{%s}%s" % (ns, decl.get("name")) if ns else decl.get("name"))
        if depth > 12:
            return el
        if decl.get("type"):
            self.typed(el, decl, self.t.qname(decl, decl.get("type")), depth)
        else:
            for child in decl:
                name = etree.QName(child).localname
                if name == "complexType":
                    self.complex(el, child, depth)
                elif name == "simpleType":
                    el.text = self.simple(child)
        if decl.get("name") == "IncludeCapability":
            el.text = "true"  # so that GetServices shows what it can
        token = self.token_for(decl.get("name"))
        if token is not None and len(el) == 0:
            el.text = token
        return el

    def token_for(self, name):
        if not name or not name.endswith("Token"):
            return None
        for source in TOKEN_SOURCES.get(name, [name]):
            if source in self.tokens:
                return self.tokens[source]
        return None

    def typed(self, el, decl, key, depth):
        if key[0] == XS:
            el.text = PLACEHOLDERS.get(key[1], "placeholder")
            return
        if key in self.t.kinds["complexType"]:
            self.complex(el, self.t.kinds["complexType"][key], depth)
        elif key in self.t.kinds["simpleType"]:
            el.text = self.simple(self.t.kinds["simpleType"][key])

    def simple(self, st, depth=0):
        for child in st:
            name = etree.QName(child).localname if isinstance(child.tag, str) else ""
            if name == "restriction":
                enums = [e.get("value") for e in child if etree.QName(e).localname == "enumeration"]
                if enums:
                    return enums[0]
                if child.get("base"):
                    return self.value_of(child, self.t.qname(child, child.get("base")), depth)
                for inner in child:
                    if etree.QName(inner).localname == "simpleType":
                        return self.simple(inner, depth + 1)
            elif name == "list":
                if child.get("itemType"):
                    return self.value_of(child, self.t.qname(child, child.get("itemType")), depth)
                return ""
            elif name == "union":
                if child.get("memberTypes"):
                    first = child.get("memberTypes").split()[0]
                    return self.value_of(child, self.t.qname(child, first), depth)
                for inner in child:
                    return self.simple(inner, depth + 1)
        return "placeholder"

    def value_of(self, at, key, depth):
        if key[0] == XS:
            return PLACEHOLDERS.get(key[1], "placeholder")
        st = self.t.kinds["simpleType"].get(key)
        return self.simple(st, depth + 1) if st is not None and depth < 10 else "placeholder"

    def complex(self, el, ct, depth):
        for child in ct:
            if not isinstance(child.tag, str):
                continue
            name = etree.QName(child).localname
            if name in ("sequence", "choice", "all"):
                self.particle(el, child, depth)
            elif name == "group":
                self.group(el, child, depth)
            elif name == "attribute":
                self.attribute(el, child)
            elif name == "attributeGroup":
                self.attribute_group(el, child)
            elif name in ("complexContent", "simpleContent"):
                for der in child:
                    if not isinstance(der.tag, str):
                        continue
                    base = self.t.qname(der, der.get("base"))
                    if etree.QName(der).localname == "extension":
                        self.typed(el, der, base, depth)
                        self.complex(el, der, depth)
                    else:
                        if name == "simpleContent":
                            self.typed(el, der, base, depth)
                        self.complex(el, der, depth)

    def particle(self, el, p, depth):
        kind = etree.QName(p).localname
        items = [c for c in p if isinstance(c.tag, str) and etree.QName(c).localname != "annotation"]
        if kind == "choice":
            items = items[:1] if p.get("minOccurs", "1") != "0" else []
        elif p.get("minOccurs", "1") == "0":
            return
        for c in items:
            name = etree.QName(c).localname
            if c.get("minOccurs", "1") == "0" and kind != "choice":
                continue
            if name == "element":
                el.append(self.element(c, None, depth + 1))
            elif name in ("sequence", "choice", "all"):
                self.particle(el, c, depth)
            elif name == "group":
                self.group(el, c, depth)

    def group(self, el, ref, depth):
        g = self.t.kinds["group"].get(self.t.qname(ref, ref.get("ref")))
        if g is not None and ref.get("minOccurs", "1") != "0":
            for c in g:
                if isinstance(c.tag, str) and etree.QName(c).localname in ("sequence", "choice", "all"):
                    self.particle(el, c, depth)

    def attribute(self, el, a):
        if a.get("use") != "required":
            return
        if a.get("ref"):
            return
        key = self.t.qname(a, a.get("type")) if a.get("type") else (XS, "string")
        value = self.value_of(a, key, 0)
        if a.get("name") == "token":
            value = self.tokens.get("token", value)
        el.set(a.get("name"), value)

    def attribute_group(self, el, ref):
        g = self.t.kinds["attributeGroup"].get(self.t.qname(ref, ref.get("ref")))
        if g is not None:
            for a in g:
                if isinstance(a.tag, str) and etree.QName(a).localname == "attribute":
                    self.attribute(el, a)


class Camera:
    def __init__(self, host, user, password):
        self.host, self.user, self.password = host, user, password

    def security(self):
        nonce = os.urandom(16)
        created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
        digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + self.password.encode()).digest())
        return ('<wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
                'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
                '<wsse:UsernameToken><wsse:Username>%s</wsse:Username>'
                '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">%s</wsse:Password>'
                '<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">%s</wsse:Nonce>'
                '<wsu:Created>%s</wsu:Created></wsse:UsernameToken></wsse:Security>'
                % (self.user, digest.decode(), base64.b64encode(nonce).decode(), created))

    def post(self, url, body_el, action=None):
        """The answer's envelope (parsed) and HTTP status for one request."""
        parts = urllib.parse.urlparse(url)
        headers = ""
        if action:
            headers = '<wsa:Action xmlns:wsa="%s">%s</wsa:Action><wsa:To xmlns:wsa="%s">%s</wsa:To>' % (
                WSA, action, WSA, url)
        body = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="%s"><s:Header>%s%s</s:Header>'
                '<s:Body>%s</s:Body></s:Envelope>' % (ENV, self.security(), headers,
                                                     etree.tostring(body_el).decode()))
        conn = http.client.HTTPConnection(parts.hostname or self.host, parts.port or 80, timeout=60)
        try:
            conn.request("POST", parts.path or "/", body.encode(),
                         {"Content-Type": "application/soap+xml; charset=utf-8", "Connection": "close"})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, data
        finally:
            conn.close()


def operations(wsdl, path):
    """(portType, operation, input element, output element) of the portTypes
    the description declares itself."""
    tns = wsdl.get("targetNamespace")
    messages = {}
    for m in wsdl.iterfind("{%s}message" % WSDL):
        part = m.find("{%s}part" % WSDL)
        if part is not None and part.get("element"):
            prefix, _, local = part.get("element").rpartition(":")
            messages[(tns, m.get("name"))] = (part.nsmap.get(prefix or None), local)
    out = []
    for pt in wsdl.iterfind("{%s}portType" % WSDL):
        for op in pt.iterfind("{%s}operation" % WSDL):
            msgs = []
            for kind in ("input", "output"):
                io = op.find("{%s}%s" % (WSDL, kind))
                if io is None:
                    msgs.append(None)
                    continue
                prefix, _, local = io.get("message").rpartition(":")
                msgs.append(messages.get((io.nsmap.get(prefix or None), local)))
            if msgs[0] and msgs[1]:
                out.append((pt.get("name"), op.get("name"), msgs[0], msgs[1]))
    return out


def harvest(tokens, el):
    for e in el.iter():
        if not isinstance(e.tag, str):
            continue
        name = etree.QName(e).localname
        if e.get("token") and name not in tokens:
            tokens[name] = e.get("token")
        if name.endswith("Token") and e.text and e.text.strip() and len(e) == 0 and name not in tokens:
            tokens[name] = e.text.strip()


def standalone(el):
    """el as the root of its own document, keeping the namespaces in scope
    (QName values in texts refer to them)."""
    root = etree.Element(el.tag, attrib=dict(el.attrib), nsmap=el.nsmap)
    root.text = el.text
    for c in el:
        root.append(copy.deepcopy(c))
    return etree.ElementTree(root)


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    root, host, user, password = sys.argv[1:5]
    label = sys.argv[5] if len(sys.argv) > 5 else ""
    only = os.environ.get("WIRE_ONLY", "")  # one operation, for a closer look
    verbose = bool(os.environ.get("WIRE_VERBOSE"))  # a line for every answer
    schemas = Schemas(root)
    types = Types(schemas)
    envelope = etree.XMLSchema(schemas.doc(os.path.join(root, "imports/soap-envelope")))
    cam = Camera(host, user, password)
    tokens = {}
    compiled = {}  # service namespace: its schema (deviceIO answers some operations with device elements)
    failures = []
    passed = 0

    def fail(what, why):
        failures.append("%s%s: %s" % (label + " " if label else "", what, why))

    # The offered services.
    services_req = etree.Element("{%s}GetServices" % TDS)
    etree.SubElement(services_req, "{%s}IncludeCapability" % TDS).text = "true"
    status, data = cam.post("http://%s/onvif/device_service" % host, services_req)
    answer = etree.fromstring(data).find("{%s}Body" % ENV)[0]
    offered = {}
    for s in answer.iterfind("{%s}Service" % TDS):
        offered[s.findtext("{%s}Namespace" % TDS)] = s.findtext("{%s}XAddr" % TDS)

    # Device first (tokens), then the rest in the order of the table.
    plan = list(SERVICES.items())
    plan.insert(plan.index((EVENTS, SERVICES[EVENTS])) + 1, (EVENTS, WSN_WSDL))
    for ns, rel in plan:
        if ns not in offered:
            continue
        path = os.path.join(root, rel)
        wsdl = schemas.doc(path)
        if rel == WSN_WSDL:
            b2 = os.path.join(root, "imports/b-2.xsd")
            compiled[WSNT] = etree.XMLSchema(schemas.doc(b2))
            types.add_schema(schemas.doc(b2), b2)
        else:
            schema_el = wsdl.find("{%s}types/{%s}schema" % (WSDL, XS))
            compiled[schema_el.get("targetNamespace")] = schemas.compile(schema_el, path)
            types.add_schema(schema_el, path)
        builder = Builder(types, tokens)
        ops = operations(wsdl, path)
        # A pull point first, so its own operations have an address; its
        # Unsubscribe last.
        ops.sort(key=lambda o: (o[1] not in ("CreatePullPointSubscription", "Subscribe"), o[1] == "Unsubscribe",
                                not o[1].startswith("Get")))
        pull_address = manager_address = None
        for port, name, in_el, out_el in ops:
            if name in SKIPPED or (only and only != name):
                continue
            what = "%s %s" % (rel.split("/")[-1] if "ver20" not in rel else "ver20/" + rel.split("/")[-1], name)
            decl = types.kinds["element"].get(in_el)
            if decl is None:
                fail(what, "input element %s not in the schema" % (in_el,))
                continue
            request = builder.element(decl, in_el[0])
            url = offered[ns]
            if port == "PullPointSubscription" and pull_address:
                url = pull_address
            if port in ("SubscriptionManager", "PausableSubscriptionManager") and manager_address:
                url = manager_address
            action = None
            try:
                status, data = cam.post(url, request, action)
            except Exception as e:  # noqa: BLE001 - any transport failure is a finding
                fail(what, "no answer: %s" % e)
                continue
            try:
                env = etree.fromstring(data)
            except etree.XMLSyntaxError as e:
                fail(what, "answer is not XML (%s): %r" % (e, data[:200]))
                continue
            body = env.find("{%s}Body" % ENV)
            if body is None or len(body) == 0:
                fail(what, "no Body content: %r" % data[:300])
                continue
            got = body[0]
            if got.tag == "{%s}Fault" % ENV:
                if not envelope.validate(etree.ElementTree(copy.deepcopy(env))):
                    fail(what, "fault breaks the envelope schema: %s" % envelope.error_log.last_error)
                    continue
                sub = got.find("{%s}Code/{%s}Subcode/{%s}Value" % (ENV, ENV, ENV))
                text = (sub.text or "").strip() if sub is not None else ""
                prefix, _, _ = text.rpartition(":")
                if sub is None or sub.nsmap.get(prefix or None) != TER:
                    fail(what, "fault without a ter: subcode: %s" % etree.tostring(got)[:300])
                    continue
                passed += 1
                if verbose:
                    print("ok %s: fault %s" % (what, text))
                continue
            if etree.QName(got).namespace != out_el[0] or etree.QName(got).localname != out_el[1]:
                fail(what, "answered %s, expected {%s}%s" % (got.tag, out_el[0], out_el[1]))
                continue
            doc = standalone(got)
            schema = compiled.get(out_el[0])
            if schema is None:
                fail(what, "no schema for %s" % out_el[0])
                continue
            if not schema.validate(doc):
                errors = "; ".join("line %d: %s" % (e.line, e.message) for e in list(schema.error_log)[:3])
                fail(what, "invalid: %s" % errors)
                if os.environ.get("WIRE_DUMP"):
                    print(etree.tostring(got).decode()[:3000], file=sys.stderr)
                continue
            harvest(tokens, got)
            if name == "CreatePullPointSubscription":
                pull_address = got.findtext(".//{%s}Address" % WSA)
            if name == "Subscribe":
                manager_address = got.findtext(".//{%s}Address" % WSA)
            passed += 1
            if verbose:
                print("ok %s: %s" % (what, etree.QName(got).localname))

    for f in failures:
        print("FAIL " + f)
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
