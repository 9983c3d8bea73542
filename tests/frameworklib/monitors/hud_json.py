# Parses a monitor's JSON document with Python's json and prints its pairs, one "id<TAB>value" line each,
# after a first line with the document's top-level keys. Exit code 1 when the text is not JSON.
import json
import sys

with open(sys.argv[1], encoding="ascii") as f:
    doc = json.load(f)
print(",".join(sorted(doc.keys())))
for pair in doc["pair"]:
    print(pair["id"] + "\t" + pair["val"])
