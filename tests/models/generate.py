#!/usr/bin/python3
"""Writes every fixture model into the directory given as the only argument.

Each gen_*.py beside this file defines build(outdir); they run in name order."""
import importlib.util
import pathlib
import sys

def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    here = pathlib.Path(__file__).resolve().parent
    sys.path.insert(0, str(here))
    for gen in sorted(here.glob("gen_*.py")):
        found = importlib.util.spec_from_file_location(gen.stem, gen)
        mod = importlib.util.module_from_spec(found)
        found.loader.exec_module(mod)
        mod.build(out)

if __name__ == "__main__":
    main()
