// The languages whisper-cli 1.9.1 knows, by code, with their English names.
// The back end keeps the same codes and refuses any other.

export const AUTOMATIC_LANGUAGE = "auto";

const NAMES: Record<string, string> = {
  en: "English", zh: "Chinese", de: "German", es: "Spanish", ru: "Russian", ko: "Korean", fr: "French",
  ja: "Japanese", pt: "Portuguese", tr: "Turkish", pl: "Polish", ca: "Catalan", nl: "Dutch", ar: "Arabic",
  sv: "Swedish", it: "Italian", id: "Indonesian", hi: "Hindi", fi: "Finnish", vi: "Vietnamese", he: "Hebrew",
  uk: "Ukrainian", el: "Greek", ms: "Malay", cs: "Czech", ro: "Romanian", da: "Danish", hu: "Hungarian",
  ta: "Tamil", no: "Norwegian", th: "Thai", ur: "Urdu", hr: "Croatian", bg: "Bulgarian", lt: "Lithuanian",
  la: "Latin", mi: "Maori", ml: "Malayalam", cy: "Welsh", sk: "Slovak", te: "Telugu", fa: "Persian",
  lv: "Latvian", bn: "Bengali", sr: "Serbian", az: "Azerbaijani", sl: "Slovenian", kn: "Kannada",
  et: "Estonian", mk: "Macedonian", br: "Breton", eu: "Basque", is: "Icelandic", hy: "Armenian",
  ne: "Nepali", mn: "Mongolian", bs: "Bosnian", kk: "Kazakh", sq: "Albanian", sw: "Swahili", gl: "Galician",
  mr: "Marathi", pa: "Punjabi", si: "Sinhala", km: "Khmer", sn: "Shona", yo: "Yoruba", so: "Somali",
  af: "Afrikaans", oc: "Occitan", ka: "Georgian", be: "Belarusian", tg: "Tajik", sd: "Sindhi",
  gu: "Gujarati", am: "Amharic", yi: "Yiddish", lo: "Lao", uz: "Uzbek", fo: "Faroese", ht: "Haitian Creole",
  ps: "Pashto", tk: "Turkmen", nn: "Norwegian Nynorsk", mt: "Maltese", sa: "Sanskrit", lb: "Luxembourgish",
  my: "Burmese", bo: "Tibetan", tl: "Tagalog", mg: "Malagasy", as: "Assamese", tt: "Tatar", haw: "Hawaiian",
  ln: "Lingala", ha: "Hausa", ba: "Bashkir", jw: "Javanese", su: "Sundanese", yue: "Cantonese",
};

export interface Language {
  code: string;
  name: string;
}

// Automatic first, then the languages in the order of their names.
export const LANGUAGES: readonly Language[] = [
  { code: AUTOMATIC_LANGUAGE, name: "Automatic" },
  ...Object.entries(NAMES)
    .map(([code, name]) => ({ code, name }))
    .sort((a, b) => a.name.localeCompare(b.name, "en")),
];

export function isLanguage(code: unknown): code is string {
  return typeof code === "string" && (code === AUTOMATIC_LANGUAGE || Object.hasOwn(NAMES, code));
}
