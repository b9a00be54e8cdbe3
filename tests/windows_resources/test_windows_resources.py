#!/usr/bin/python3
"""The Windows resource script that the build writes (assets/windows), compiled by the MinGW resource compiler
and read back from the compiled resource file: the icon group, the version block and the manifest.

Environment: VELMORA_WINDOWS_RESOURCES (the build's folder with velmora.rc and what it names), VELMORA_WINDRES
(x86_64-w64-mingw32-windres), VELMORA_MAKER (the build's maker setting), VELMORA_SETTINGS_HEADER (the build's
generated settings header, which the program reads its version from)."""

import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ElementTree

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
ICON_SIDES = (16, 24, 32, 48, 64, 256)
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ENGLISH_US = 1033


def program_constant(name):
    """A text constant of the program (src/context/config.hpp)."""
    for line in (SOURCE_DIR / "src" / "context" / "config.hpp").read_text().splitlines():
        if (" %s = \"" % name) in line:
            return line.split('"')[1]
    raise AssertionError("config.hpp has no " + name)


def build_setting(name):
    """A text of the build's generated settings header, as the program reads it."""
    for line in pathlib.Path(os.environ["VELMORA_SETTINGS_HEADER"]).read_text().splitlines():
        if (" %s = R\"velmora(" % name) in line:
            return line.split('R"velmora(')[1].split(')velmora"')[0]
    raise AssertionError("the settings header has no " + name)


def align4(n):
    return (n + 3) & ~3


def read_id(data, pos):
    """A type or name of a resource header: an ordinal (0xFFFF, number) or a NUL-ended UTF-16 text."""
    if struct.unpack_from("<H", data, pos)[0] == 0xFFFF:
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def read_res(data):
    """The resources of a compiled .res file: {(type, name): (language, bytes)}."""
    found = {}
    pos = 0
    while pos < len(data):
        data_size, header_size = struct.unpack_from("<II", data, pos)
        kind, at = read_id(data, pos + 8)
        name, at = read_id(data, at)
        language = struct.unpack_from("<H", data, align4(at) + 6)[0]
        body = data[pos + header_size:pos + header_size + data_size]
        if (kind, name) != (0, 0):  # the empty entry that opens every .res file
            assert (kind, name) not in found, (kind, name)
            found[(kind, name)] = (language, body)
        pos = align4(pos + header_size + data_size)
    return found


def read_version_block(data, start=0):
    """A block of a version resource as (key, value bytes, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, start)
    end = start + length
    key_end = start + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[start + 6:key_end].decode("utf-16-le")
    pos = align4(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + value_size]
    pos = align4(pos + value_size)
    children = []
    while pos < end:
        child, pos = read_version_block(data, pos)
        children.append(child)
        pos = align4(pos)
    return (key, value, children), end


class WindowsResourceTests(unittest.TestCase):
    built = pathlib.Path(os.environ.get("VELMORA_WINDOWS_RESOURCES", ""))
    windres = os.environ.get("VELMORA_WINDRES") or shutil.which("x86_64-w64-mingw32-windres")

    def setUp(self):
        if not self.windres:
            self.fail("x86_64-w64-mingw32-windres is missing: install binutils-mingw-w64-x86-64 "
                      "(scripts/install-deps)")
        self.assertTrue((self.built / "velmora.rc").is_file(), "the build wrote no %s/velmora.rc" % self.built)

    def compile(self, folder):
        """Compiles folder/velmora.rc as a Windows build would (the files it names are found beside it)."""
        out = pathlib.Path(tempfile.mkdtemp(prefix="velmora-res-"))
        self.addCleanup(shutil.rmtree, out, ignore_errors=True)
        # The host's C preprocessor: the MinGW compiler, windres's default, is not needed for this script.
        result = subprocess.run([self.windres, "--preprocessor=cpp", "-i", "velmora.rc", "-o",
                                 str(out / "velmora.res")], cwd=folder, capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        return read_res((out / "velmora.res").read_bytes())

    def version_strings(self, resources):
        """The version block's fixed part and its English (United States), Unicode string table."""
        language, body = resources[(RT_VERSION, 1)]
        self.assertEqual(language, ENGLISH_US)
        (key, fixed, children), _ = read_version_block(body)
        self.assertEqual(key, "VS_VERSION_INFO")
        blocks = {child[0]: child for child in children}
        self.assertEqual(sorted(blocks), ["StringFileInfo", "VarFileInfo"])
        tables = blocks["StringFileInfo"][2]
        self.assertEqual([table[0] for table in tables], ["040904B0"])
        strings = {entry[0]: entry[1].decode("utf-16-le").rstrip("\0") for entry in tables[0][2]}
        translation = blocks["VarFileInfo"][2][0]
        self.assertEqual((translation[0], struct.unpack("<HH", translation[1])), ("Translation", (0x0409, 1200)))
        return fixed, strings

    def test_the_builds_script_holds_the_icon_group_the_version_block_and_the_manifest(self):
        resources = self.compile(self.built)
        self.assertEqual(sorted(resources, key=str),
                         sorted([(RT_ICON, n) for n in range(1, 7)] +
                                [(RT_GROUP_ICON, 32512), (RT_VERSION, 1), (RT_MANIFEST, 1)], key=str))
        for (kind, name), (language, _) in resources.items():
            self.assertEqual(language, ENGLISH_US, (kind, name))

        # The icon group: six PNG images of 16 to 256 pixels, ids 1 to 6, in that order.
        _, group = resources[(RT_GROUP_ICON, 32512)]
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, len(ICON_SIDES)))
        for index, side in enumerate(ICON_SIDES):
            with self.subTest(side=side):
                png = (SOURCE_DIR / "assets" / "icon" / ("%d.png" % side)).read_bytes()
                entry = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
                self.assertEqual(entry, (side % 256, side % 256, 0, 0, 1, 32, len(png), index + 1))
                self.assertEqual(resources[(RT_ICON, index + 1)][1], png)

        # The version block.
        version = build_setting("kVersion")
        product = program_constant("PRODUCT_NAME")
        fixed, strings = self.version_strings(resources)
        signature, _, file_ms, file_ls, product_ms, product_ls, _, _, os_kind, file_kind = struct.unpack_from(
            "<10I", fixed)
        numbers = [int(part) for part in version.split(".")]
        packed = ((numbers[0] << 16) | numbers[1], numbers[2] << 16)
        self.assertEqual((signature, (file_ms, file_ls), (product_ms, product_ls)), (0xFEEF04BD, packed, packed))
        self.assertEqual((os_kind, file_kind), (0x40004, 1))  # Windows NT, 32-bit API; an application
        maker = os.environ["VELMORA_MAKER"]
        self.assertEqual(strings, {"CompanyName": maker, "FileDescription": product, "FileVersion": version,
                                   "LegalCopyright": maker, "ProductName": product, "ProductVersion": version})

        # The manifest: the Common Controls 6 dependency.
        _, manifest = resources[(RT_MANIFEST, 1)]
        ns = {"asm": "urn:schemas-microsoft-com:asm.v1"}
        identities = ElementTree.fromstring(manifest).findall(
            "asm:dependency/asm:dependentAssembly/asm:assemblyIdentity", ns)
        self.assertEqual([identity.attrib for identity in identities],
                         [{"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                           "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}])

    def test_a_maker_comes_through_whole_whatever_its_characters(self):
        for maker in ('Velmora "Labs"', "C:\\new\\table", "벨모라 주식회사", "Velmora; Labs", "x" * 200):
            with self.subTest(maker=maker):
                folder = pathlib.Path(tempfile.mkdtemp(prefix="velmora-rc-"))
                self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
                subprocess.run(["cmake", "-DOUTPUT_DIR=" + str(folder), "-DPRODUCT_NAME=Velmora", "-DVERSION=2.10.3",
                                "-DMAKER=" + maker, "-P",
                                str(SOURCE_DIR / "assets" / "windows" / "resource_script.cmake")],
                               check=True, capture_output=True, timeout=60)
                shutil.copy(self.built / "velmora.ico", folder / "velmora.ico")
                fixed, strings = self.version_strings(self.compile(folder))
                self.assertEqual((strings["CompanyName"], strings["LegalCopyright"]), (maker, maker))
                self.assertEqual((strings["FileVersion"], struct.unpack_from("<4I", fixed)[2:]),
                                 ("2.10.3", ((2 << 16) | 10, 3 << 16)))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
