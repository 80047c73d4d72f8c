import { describe, expect, it } from "vitest";
import {
  applyReplacements,
  characterCount,
  isOnlyNonSpeech,
  parseReplacements,
  replacementsJson,
  vocabularyPrompt,
  type Replacement,
} from "../../src/transcript";
import { AUTOMATIC_LANGUAGE, isLanguage, LANGUAGES } from "../../src/languages";

describe("isOnlyNonSpeech", () => {
  it("finds transcripts that hold nothing but the engine's markers", () => {
    const cases: [string, boolean][] = [
      ["[BLANK_AUDIO]", true],
      ["[ Silence ]", true],
      ["(music)", true],
      [" [BLANK_AUDIO]\n[BLANK_AUDIO] ", true],
      ["(upbeat music) [Applause]", true],
      ["[MUSIC PLAYING] .", true],
      ["(soft music)\n(speaking in foreign language)", true],
      ["", true],
      ["Hello.", false],
      ["[BLANK_AUDIO] Thank you.", false],
      ["(laughs) that was funny", false],
      ["We met at 10 [inaudible]", false],
      ["Grüße", false],
      ["[unclosed marker", false],
      ["3", false],
    ];
    for (const [text, expected] of cases) expect([text, isOnlyNonSpeech(text)]).toEqual([text, expected]);
  });
});

describe("vocabularyPrompt", () => {
  it("joins the terms of lines and commas into one line", () => {
    const cases: [string, string | null][] = [
      ["", null],
      [" \n , \n", null],
      ["Quenwix", "Quenwix"],
      ["Quenwix\nAna O'Neill\n\nKubernetes", "Quenwix, Ana O'Neill, Kubernetes"],
      ["  Köln ,Bonn,, Aachen  ", "Köln, Bonn, Aachen"],
      ["Ana\r\nBo", "Ana, Bo"],
    ];
    for (const [field, prompt] of cases) expect([field, vocabularyPrompt(field)]).toEqual([field, prompt]);
  });

  it("counts characters, not UTF-16 units", () => {
    expect(characterCount("中文😀é")).toBe(4);
  });
});

describe("applyReplacements", () => {
  const pairs: Replacement[] = [
    { from: "new line", to: "\n" },
    { from: "quen wicks", to: "Quenwix" },
    { from: "k8s", to: "Kubernetes" },
    { from: "smiley", to: "🙂" },
    { from: "new", to: "NEW" },
    { from: "c++", to: "C plus plus" },
    { from: "dollar", to: "$&" },
    { from: "  ", to: "never" },
    { from: "straße", to: "Strasse" },
  ];
  it("replaces whole words and phrases without regard to case", () => {
    const cases: [string, string][] = [
      ["I use quen wicks daily", "I use Quenwix daily"],
      ["Quen  Wicks, and QUEN WICKS.", "Quenwix, and Quenwix."],
      ["first new line second", "first \n second"],
      ["a new idea", "a NEW idea"],
      ["renew newer news", "renew newer news"],
      ["k8s and K8S, not k8sx", "Kubernetes and Kubernetes, not k8sx"],
      ["I code c++ and C++.", "I code C plus plus and C plus plus."],
      ["pay a dollar", "pay a $&"],
      ["smiley!", "🙂!"],
      ["Die STRASSE, die Straße", "Die STRASSE, die Strasse"],
      ["nothing to change", "nothing to change"],
    ];
    for (const [text, expected] of cases) expect([text, applyReplacements(text, pairs)]).toEqual([text, expected]);
  });

  it("does not look again at what it put in", () => {
    expect(applyReplacements("alpha beta", [{ from: "alpha", to: "beta" }, { from: "beta", to: "gamma" }])).toBe(
      "beta gamma",
    );
    expect(applyReplacements("x", [{ from: "x", to: "x x" }])).toBe("x x");
    expect(applyReplacements("text", [])).toBe("text");
  });
});

describe("replacement files", () => {
  it("reads back what it exports, and a plain list", () => {
    const pairs: Replacement[] = [{ from: "quen wicks", to: "Quenwix" }, { from: "a\"b", to: "\\n" }];
    expect(parseReplacements(replacementsJson(pairs))).toEqual(pairs);
    expect(parseReplacements('[{"from":"a","to":"b","note":1}]')).toEqual([{ from: "a", to: "b" }]);
  });

  it("refuses a file that is not a list of pairs, as a whole", () => {
    const cases: [string, string][] = [
      ["not json", "The file is not JSON."],
      ['{"kind":"other"}', "The file holds no list of replacements."],
      ["42", "The file holds no list of replacements."],
      ['[{"from":"a","to":"b"},{"from":"c"}]', 'Replacement 2 needs a "from" and a "to" text.'],
      ["[null]", 'Replacement 1 needs a "from" and a "to" text.'],
      ['{"replacements":[{"from":1,"to":"b"}]}', 'Replacement 1 needs a "from" and a "to" text.'],
    ];
    for (const [text, message] of cases) expect(() => parseReplacements(text), text).toThrow(message);
  });
});

describe("LANGUAGES", () => {
  it("starts with Automatic and lists the rest by name", () => {
    expect(LANGUAGES[0]).toEqual({ code: AUTOMATIC_LANGUAGE, name: "Automatic" });
    expect(LANGUAGES).toHaveLength(101);
    const names = LANGUAGES.slice(1).map((l) => l.name);
    expect(names).toEqual([...names].sort((a, b) => a.localeCompare(b, "en")));
    expect(new Set(LANGUAGES.map((l) => l.code)).size).toBe(101);
    expect([isLanguage("yue"), isLanguage("auto"), isLanguage("EN"), isLanguage("toString"), isLanguage(5)]).toEqual(
      [true, true, false, false, false],
    );
  });
});
