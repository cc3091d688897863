"""Reads a Prometheus text page (format 0.0.4) on stdin with prometheus_client's own parser.

Prints every sample as one line, name{label="value",...} value, labels in name order, and fails
(exit status 1, the reason on stderr) when the page does not parse, when a family has no HELP
text or a type other than counter or gauge, when a family or a sample comes twice, or when a
counter has a sample whose name does not end in _total.
"""
import sys

from prometheus_client.parser import text_string_to_metric_families


def main():
    page = sys.stdin.read()
    try:
        families = list(text_string_to_metric_families(page))
    except Exception as error:  # the parser raises ValueError and others on bad input
        print(f"the page does not parse: {error}", file=sys.stderr)
        return 1

    seen_families = set()
    seen_samples = set()
    lines = []
    for family in families:
        if family.name in seen_families:
            print(f"family {family.name} comes twice", file=sys.stderr)
            return 1
        seen_families.add(family.name)
        if family.type not in ("counter", "gauge"):
            print(f"family {family.name} has type {family.type}", file=sys.stderr)
            return 1
        if not family.documentation:
            print(f"family {family.name} has no HELP text", file=sys.stderr)
            return 1
        for sample in family.samples:
            if family.type == "counter" and not sample.name.endswith("_total"):
                print(f"counter sample {sample.name} does not end in _total", file=sys.stderr)
                return 1
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            key = f"{sample.name}{{{labels}}}" if labels else sample.name
            if key in seen_samples:
                print(f"sample {key} comes twice", file=sys.stderr)
                return 1
            seen_samples.add(key)
            value = sample.value
            text = str(int(value)) if float(value).is_integer() else repr(value)
            lines.append(f"{key} {text}")
    print(f"families {len(families)}")
    for line in lines:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
