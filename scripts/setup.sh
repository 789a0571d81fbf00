#!/usr/bin/env bash
# Installs what the build and tests need, only when missing. Safe to re-run.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi

need_pkgs=()
for p in build-essential cmake ninja-build pkg-config libembree-dev libtbb-dev libgtest-dev \
         libvulkan-dev glslc glslang-tools spirv-tools vulkan-validationlayers vulkan-tools; do
  dpkg -s "$p" >/dev/null 2>&1 || need_pkgs+=("$p")
done

backports_list=/etc/apt/sources.list.d/bookworm-backports.list
need_backports=0
if ! dpkg -s mesa-vulkan-drivers >/dev/null 2>&1; then
  need_backports=1
else
  v=$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers)
  case "$v" in 2[5-9].*|[3-9][0-9].*) ;; *) need_backports=1 ;; esac
fi

if [ ${#need_pkgs[@]} -gt 0 ] || [ $need_backports = 1 ]; then
  if [ $need_backports = 1 ] && ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "deb http://deb.debian.org/debian bookworm-backports main" | $SUDO tee "$backports_list" >/dev/null
  fi
  wanted="${need_pkgs[*]}"
  if [ $need_backports = 1 ]; then wanted="$wanted mesa-vulkan-drivers (bookworm-backports)"; fi
  echo "setup: installing Debian packages: ${wanted# }"
  $SUDO apt-get update -qq
  if [ ${#need_pkgs[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_pkgs[@]}"
  fi
  if [ $need_backports = 1 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq -t bookworm-backports mesa-vulkan-drivers
  fi
fi

PY313="${PY313:-}"
if [ -z "$PY313" ]; then
  for c in "$HOME/.pyenv/versions/3.13.0/bin/python3.13" "$(command -v python3.13 || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then PY313="$c"; break; fi
  done
fi
if [ -z "$PY313" ]; then echo "Python 3.13 not found (set PY313)" >&2; exit 1; fi

if [ ! -x .venv/bin/python ]; then
  echo "setup: creating .venv"
  "$PY313" -m venv .venv
fi
stamp=.venv/.requirements-stamp
if [ ! -f "$stamp" ] || ! cmp -s requirements-dev.txt "$stamp"; then
  echo "setup: installing the Python packages of requirements-dev.txt into .venv"
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
  cp requirements-dev.txt "$stamp"
fi

# nvcc builds the NVIDIA program modules (PTX). Use the CUDA toolkit's when there is one, else the CUDA compiler
# from the Python package index inside .venv; without either the build says so and the NVIDIA tests are skipped.
if ! command -v nvcc >/dev/null 2>&1 && [ ! -x /usr/local/cuda/bin/nvcc ] && [ -z "${CUDA_HOME:-}" ] &&
   ! ls .venv/lib/python3*/site-packages/nvidia/*/bin/nvcc >/dev/null 2>&1; then
  echo "setup: installing the CUDA compiler (nvidia-cuda-nvcc) into .venv"
  .venv/bin/python -m pip install -q nvidia-cuda-nvcc nvidia-cuda-runtime ||
    echo "nvcc could not be installed: the NVIDIA program modules will not be built" >&2
fi
