#!/usr/bin/env python3
"""scripts/check-layers on small trees of three layers, and on this tree."""
import os
import sys
import unittest

from planted_tree import PlantedTreeChecks

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
CHECK = os.path.join(SOURCE, "scripts", "check-layers")

LAYERS = "# layer: folders\nlow: low\nhigh: high\ntop: low/top\n"
CLEAN = {
    "cmake/layers.txt": LAYERS,
    "low/a.h": "#pragma once\n",
    "low/CMakeLists.txt": "qv_library(low LIBS fmt::fmt)\n",
    "high/b.h": '#pragma once\n#include "low/a.h"\n',
    "high/b.cpp": '#include "high/b.h"\n#include <vector>\n',
    "high/CMakeLists.txt": "qv_library(high LIBS low\n           Threads::Threads)\n",
    "low/top/t.h": "#pragma once\n",
    "low/top/t.cpp": '#include "t.h"\n#include "../a.h"\n',
    "low/top/CMakeLists.txt": "add_executable(top t.cpp)\n",
    "sim/s.h": '#include "high/b.h"\n',
    "sim/CMakeLists.txt": "add_library(sim_s STATIC s.cpp)\ntarget_link_libraries(sim_s PUBLIC high ${ANY})\n",
}


class CheckLayers(PlantedTreeChecks, unittest.TestCase):
    CHECK, SOURCE, CLEAN = CHECK, SOURCE, CLEAN

    def test_cases(self):
        cases = [
            ("a clean chain; sim may use any layer", {}, 0, []),
            ("an upward include, named by file and line",
             {"low/c.cpp": '#include <string>\n\n#include "high/b.h"\n'}, 1,
             ["low/c.cpp:3: includes high/b.h (layer 'high') from layer 'low' below it"]),
            ("a layer including a test folder", {"high/d.cpp": '#include "sim/s.h"\n'}, 1,
             ["high/d.cpp:1: includes sim/s.h, which is outside the program's layers"]),
            ("an upward link over two lines",
             {"low/CMakeLists.txt": "qv_library(low\n  LIBS fmt::fmt high)\n"}, 1,
             ["low/CMakeLists.txt:1: low (layer 'low') links high (layer 'high') above it"]),
            ("a target_link_libraries upward", {"low/CMakeLists.txt":
             "qv_library(low)\ntarget_link_libraries(low PUBLIC high)\n"}, 1,
             ["low/CMakeLists.txt:2: low (layer 'low') links high (layer 'high') above it"]),
            ("an angle-bracket include of a project folder", {"low/c.cpp": "#include <high/b.h>\n"}, 1,
             ["low/c.cpp:1: includes high/b.h (layer 'high') from layer 'low' below it"]),
            ("an include up through ../", {"low/c.cpp": '#include "../high/b.h"\n'}, 1,
             ["low/c.cpp:1: includes high/b.h (layer 'high') from layer 'low' below it"]),
            ("an include from the file's own folder into a higher layer nested in it",
             {"low/c.cpp": '#include "top/t.h"\n'}, 1,
             ["low/c.cpp:1: includes low/top/t.h (layer 'top') from layer 'low' below it"]),
            ("a variable in target_link_libraries", {"low/CMakeLists.txt":
             "qv_library(low)\ntarget_link_libraries(low PUBLIC ${VAR})\n"}, 1,
             ["low/CMakeLists.txt:2: low (layer 'low') links ${VAR}, which the check cannot place on a layer"]),
            ("a generator expression in target_link_libraries", {"low/CMakeLists.txt":
             "qv_library(low)\ntarget_link_libraries(low PUBLIC $<BUILD_INTERFACE:high>)\n"}, 1,
             ["low/CMakeLists.txt:2: low (layer 'low') links $<BUILD_INTERFACE:high>, which the check cannot place"]),
            ("an upward link in a second LIBS list, after ALONE",
             {"low/CMakeLists.txt": "qv_library(low LIBS fmt::fmt\n  ALONE a.cpp\n  LIBS high)\n"}, 1,
             ["low/CMakeLists.txt:1: low (layer 'low') links high (layer 'high') above it"]),
            ("an upward link in a second LIBS list, after EXCLUDE",
             {"low/CMakeLists.txt": "qv_library(low EXCLUDE x LIBS fmt::fmt EXCLUDE y LIBS high)\n"}, 1,
             ["low/CMakeLists.txt:1: low (layer 'low') links high (layer 'high') above it"]),
            ("a word of LIBS that names no library", {"low/CMakeLists.txt": "qv_library(low LIBS hihg)\n"}, 1,
             ["low/CMakeLists.txt:1: low (layer 'low') links hihg, which the check cannot place on a layer"]),
            ("a layer linking a simulator's library", {"high/CMakeLists.txt": "qv_library(high LIBS low sim_s)\n"},
             1, ["high/CMakeLists.txt:1: high (layer 'high') links sim_s, which is outside the program's layers"]),
            ("target_sources of a higher folder's file", {"high/c.cpp": "int c;\n", "low/CMakeLists.txt":
             "qv_library(low)\ntarget_sources(low PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/../high/c.cpp)\n"}, 1,
             ["low/CMakeLists.txt:2: low (layer 'low') compiles high/c.cpp (layer 'high') above it"]),
            ("target_sources of a variable", {"low/CMakeLists.txt":
             "qv_library(low)\ntarget_sources(low PRIVATE ${SOURCES})\n"}, 1,
             ["low/CMakeLists.txt:2: low (layer 'low') compiles ${SOURCES}, which the check cannot place"]),
            ("packages' and the system's libraries, and a target a function of the folder makes", {
             "low/CMakeLists.txt": "qv_library(low LIBS fmt::fmt GTest::gtest Boost::thread PkgConfig::GFX\n"
                                   "  SDL2::SDL2 ZLIB::ZLIB backtrace ${CMAKE_DL_LIBS})\n"
                                   "function(plugin target)\n  add_library(${target} SHARED p.cpp)\n"
                                   "  target_link_libraries(${target} PRIVATE low)\nendfunction()\n"}, 0, []),
            ("two libraries of one layer in a circle",
             {"high/CMakeLists.txt": "qv_library(high LIBS low high2)\nadd_library(high2 STATIC x.cpp)\n"
                                     "target_link_libraries(high2 PUBLIC high)\n"}, 1,
             ["the libraries link in a circle: high -> high2 -> high"]),
        ]
        self.check_cases(cases)


if __name__ == "__main__":
    unittest.main()
