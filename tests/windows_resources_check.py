#!/usr/bin/python3
"""Checks what Windows shows of a Windows build of the program:
    tests/windows_resources_check.py path/to/confronto_date.exe VERSION COPYRIGHT
the icon (Explorer, the taskbar, the console window), the version resource
(Explorer's Properties > Details), in Italian, and the manifest. Runs with Debian's python3 and its python3-pefile.
"""
import pathlib
import runpy
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

# The sizes the icon is drawn at, and which of them are bitmaps.
ICONS = runpy.run_path(str(pathlib.Path(__file__).parents[1] / "packaging" / "icons"))

RT_ICON = 3
RT_GROUP_ICON = 14
RT_VERSION = 16
RT_MANIFEST = 24
ITALIAN = 0x0410
CODE_PAGE = 1252
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"


def fail(message):
    sys.exit(f"FAIL: {sys.argv[1]}: {message}")


def expect(what, found, expected):
    if found != expected:
        fail(f"{what} is {found!r}, not {expected!r}")


def resources(pe, resource_type):
    """(id, language, bytes) of every resource of one type."""
    directory = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in directory.entries if directory else []:
        if kind.id != resource_type:
            continue
        for entry in kind.directory.entries:
            for language in entry.directory.entries:
                data = language.data.struct
                yield entry.id, language.id, pe.get_data(data.OffsetToData, data.Size)


def check_version(pe, version):
    found = list(resources(pe, RT_VERSION))
    expect("the version resources' ids and languages", [(i, l) for i, l, _ in found], [(1, ITALIAN)])
    numbers = [int(part) for part in version.split(".")] + [0]
    fixed = pe.VS_FIXEDFILEINFO[0]
    packed = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    expect("FILEVERSION", (fixed.FileVersionMS, fixed.FileVersionLS), packed)
    expect("PRODUCTVERSION", (fixed.ProductVersionMS, fixed.ProductVersionLS), packed)
    tables = {}
    translations = []
    for info in pe.FileInfo[0]:
        if info.Key == b"StringFileInfo":
            for table in info.StringTable:
                tables[table.LangID] = {k.decode(): v.decode() for k, v in table.entries.items()}
        elif info.Key == b"VarFileInfo":
            translations += [var.entry.get(b"Translation") for var in info.Var]
    expect("the string tables' language and code page", list(tables), [b"%04x%04x" % (ITALIAN, CODE_PAGE)])
    expect("the Translation entry", translations, ["0x%04x 0x%04x" % (ITALIAN, CODE_PAGE)])
    strings = next(iter(tables.values()))
    expected = {
        "FileDescription": strings.get("FileDescription"),
        "FileVersion": version,
        "InternalName": "confronto_date",
        "LegalCopyright": COPYRIGHT,
        "OriginalFilename": "confronto_date.exe",
        "ProductName": "confronto_date",
        "ProductVersion": version,
    }
    expect("the string table", strings, expected)
    description = strings["FileDescription"]
    if not description or not description.isascii() or len(description) > 80:
        fail(f"FileDescription {description!r} is not a short plain description")
    return strings


def check_icon(pe):
    """The first icon group lists every size once, each image there, the
    small ones as bitmaps and the rest as PNG."""
    groups = sorted(resources(pe, RT_GROUP_ICON))
    if not groups:
        fail("no icon")
    group_id, _, group = groups[0]
    expect("the first icon group's id", group_id, 1)
    _, kind, count = struct.unpack_from("<HHH", group)
    expect("the icon group's type", kind, 1)
    images = {i: data for i, _, data in resources(pe, RT_ICON)}
    sizes = []
    for n in range(count):
        width, height, _, _, _, bits, size, image_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * n)
        width, height = width or 256, height or 256
        data = images.get(image_id)
        if data is None or len(data) != size:
            fail(f"the {width} px image (id {image_id}) is missing or not {size} bytes")
        if width in ICONS["WINDOWS_BITMAP_SIZES"]:
            header, dib_width, dib_height, _, dib_bits = struct.unpack_from("<IiiHH", data)
            expect(f"the {width} px bitmap's header", (header, dib_width, dib_height, dib_bits),
                   (40, width, 2 * height, 32))
        else:
            expect(f"the {width} px image's signature", data[:8], b"\x89PNG\r\n\x1a\n")
            expect(f"the {width} px PNG's size", struct.unpack_from(">II", data, 16), (width, height))
        expect(f"the {width} px image's bits", bits, 32)
        sizes.append((width, height))
    expect("the icon's sizes", sizes,
           [(size, size) for size in ICONS["WINDOWS_BITMAP_SIZES"] + ICONS["WINDOWS_PNG_SIZES"]])
    return [width for width, _ in sizes]


def check_manifest(pe):
    found = list(resources(pe, RT_MANIFEST))
    expect("the manifests' ids", [i for i, _, _ in found], [1])
    try:
        root = ElementTree.fromstring(found[0][2])
    except ElementTree.ParseError as error:
        fail(f"the manifest is not well-formed XML: {error}")
    expect("the manifest's root", root.tag, ASM_V1 + "assembly")
    levels = [
        level.attrib
        for level in root.iter(ASM_V3 + "requestedExecutionLevel")
    ]
    expect("requestedExecutionLevel", levels, [{"level": "asInvoker"}])
    systems = [os.attrib.get("Id") for os in root.iter(COMPATIBILITY + "supportedOS")]
    expect("supportedOS", sorted(systems), sorted(SUPPORTED_OS))
    elements = sorted({element.tag.split("}")[-1] for element in root.iter()})
    expect("the manifest's elements", elements, sorted(
        ["assembly", "trustInfo", "security", "requestedPrivileges", "requestedExecutionLevel",
         "compatibility", "application", "supportedOS"]))
    return [SUPPORTED_OS[system] for system in systems]


if len(sys.argv) != 4:
    sys.exit("usage: windows_resources_check.py path/to/confronto_date.exe VERSION COPYRIGHT")
exe, VERSION, COPYRIGHT = sys.argv[1:]
try:
    program = pefile.PE(exe)
except (OSError, pefile.PEFormatError) as error:
    fail(str(error))
sizes = check_icon(program)
shown = check_version(program, VERSION)
systems = check_manifest(program)
print(f"ok: {exe}: icon at", ", ".join(f"{size} px" for size in sizes))
print(f"ok: {exe}: Italian version resource", "; ".join(f"{k}: {v}" for k, v in shown.items()))
print(f"ok: {exe}: manifest asInvoker, supported OS:", ", ".join(systems))
