"""The kernel sources' device code in the module: each source's fat binary in the read-only .nv_fatbin section,
holding sm_75 machine code and compute_75 PTX (read from the ELF file, and with cuobjdump when it is installed);
the Turbid field key sort's device passes among the turbid_field kernels."""
import os
import shutil
import struct
import subprocess

import pytest

import vexa_gpu as vx

SOURCES = {
    "sif_source_assembly": ["accumulate_sif_source", "finalize_sif_spatial", "finalize_sif_orientation",
                            "finalize_sif_joint"],
    "sif_process": ["finalize_sif_process_kernel"],
    "physiology": ["solve_physiology_kernel", "execute_photosynthesis_process_static_kernel",
                   "solve_fixed_energy_kernel"],
    "turbid_state": ["reduce_turbid_state", "reduce_turbid_radiation", "assemble_turbid_radiation_samples",
                     "unpack_turbid_radiation_samples"],
    # The key sort's passes (CCCL's radix-sort agents) sit in the turbid_field binary with its own kernels.
    "turbid_field": ["field_keys", "reduce_field_bins", "rollup_field_bins", "reduce_observation_spectra",
                     "rollup_observation_spectra", "lookup_field", "field_sort_upsweep", "field_sort_scan_bins",
                     "field_sort_downsweep"],
    "lidar_postprocess": ["find_active_ranges", "convolve_active_waveform", "extract_peak_slots"],
    "joint_thermo_physiology": ["solve_elements", "publish_sources"],
    "turbid_physiology": ["assemble_turbid_static_physiology"],
    "turbid_energy_balance": ["seed_turbid_temperatures", "combine_turbid_longwave", "reduce_energy_source",
                              "reduce_energy_status", "solve_energy_balance_samples"],
}


def section(path, name):
    data = open(path, "rb").read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + k * shentsize) for k in range(shnum)]
    names = headers[shstrndx][4]
    for h in headers:
        end = data.index(b"\0", names + h[0])
        if data[names + h[0]:end].decode() == name:
            return data[h[4]:h[4] + h[5]]
    return None


def fatbin_entries(blob):
    """(kind, arch, payload) of every entry of the concatenated fat binaries (kind 1 PTX, 2 machine code)."""
    entries, offset = [], 0
    while offset + 16 <= len(blob):
        magic, _, header, size = struct.unpack_from("<IHHQ", blob, offset)
        if magic != 0xBA55ED50:  # alignment padding between binaries
            offset += 8
            continue
        e, end = offset + header, offset + header + size
        while e < end:
            kind, _, entry_header, payload = struct.unpack_from("<HHIQ", blob, e)
            arch, = struct.unpack_from("<I", blob, e + 28)
            entries.append((kind, arch, blob[e + entry_header:e + entry_header + payload]))
            e += entry_header + payload
        offset = end
    return entries


@pytest.fixture(scope="module")
def module_path(ptx_dir):
    if not os.path.isfile(os.path.join(ptx_dir, "raygen_backward.ptx")):
        pytest.skip("built without nvcc")
    return vx.__file__


def test_module_carries_sm75_code_and_compute75_ptx_of_every_kernel(module_path):
    blob = section(module_path, ".nv_fatbin")
    assert blob is not None, "no .nv_fatbin section"
    entries = fatbin_entries(blob)
    ptx = [p.decode(errors="replace") for kind, arch, p in entries if kind == 1 and arch == 75]
    cubins = [p for kind, arch, p in entries if kind == 2 and arch == 75]
    assert len(ptx) == len(cubins) == len(SOURCES)
    assert all(c[:4] == b"\x7fELF" for c in cubins)
    for text, (source, kernels) in zip(ptx, SOURCES.items()):  # packed in source order
        assert ".target sm_75" in text, source
        for k in kernels:
            assert k in text, (source, k)
            assert any(k.encode() in c for c in cubins), k


def test_the_field_sort_passes_are_entries_with_their_block_shapes(module_path):
    # Each pass is a kernel entry of the turbid_field PTX whose launch bounds are the block sizes the host launches
    # (upsweep 128, scan 512, downsweep 256 threads), and the digit passes keep their counters in shared memory.
    entries = fatbin_entries(section(module_path, ".nv_fatbin"))
    ptx = [p.decode(errors="replace") for kind, arch, p in entries if kind == 1 and arch == 75]
    text = ptx[list(SOURCES).index("turbid_field")]
    for name, threads in (("field_sort_upsweep", 128), ("field_sort_scan_bins", 512), ("field_sort_downsweep", 256)):
        start = text.index(".entry " + name)
        body = text[start:text.index("\n}", start)]
        assert f".maxntid {threads}, 1, 1" in body, name
        assert ".shared" in body, name


def test_cuobjdump_lists_sm75_and_compute75(module_path):
    tool = shutil.which("cuobjdump") or "/usr/local/cuda/bin/cuobjdump"
    if not os.access(tool, os.X_OK):
        pytest.skip("cuobjdump is not installed")
    out = subprocess.run([tool, "--list-elf", "--list-ptx", module_path], capture_output=True, text=True, check=True)
    assert "sm_75" in out.stdout and ".ptx" in out.stdout
