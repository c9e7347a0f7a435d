import QtQuick
import QtTest
import appclient

// The sign-in input rules: e-mail syntax, trimming, the registration alias rule, the
// mainland-China mobile number rule and the new-password requirements.
TestCase {
    name: "AuthValidation"

    function test_email_data() {
        return [
            { tag: "shortest valid", email: "a@b.cd", valid: true },
            { tag: "blanks around", email: "  a@b.cd\t", valid: true },
            { tag: "upper-case domain", email: "User.Name@Example.COM", valid: true },
            { tag: "plus in local part", email: "a+b@c.de", valid: true },
            { tag: "one-letter top-level label", email: "a@b.c", valid: false },
            { tag: "no dot in domain", email: "abc@de", valid: false },
            { tag: "double dot in local part", email: "a..b@c.de", valid: false },
            { tag: "leading dot in local part", email: ".ab@c.de", valid: false },
            { tag: "trailing dot in local part", email: "ab.@c.de", valid: false },
            { tag: "non-ASCII local part", email: "\u00e9@b.cd", valid: false },
            { tag: "backtick in local part", email: "a`b@c.de", valid: false },
            { tag: "label starts with hyphen", email: "a@-b.cd", valid: false },
            { tag: "label ends with hyphen", email: "a@b-.cd", valid: false },
            { tag: "trailing dot in domain", email: "ab@c.de.", valid: false },
            { tag: "underscore in domain", email: "ab@c_d.de", valid: false },
            { tag: "digit in top-level label", email: "ab@c.d3", valid: false },
            { tag: "no at sign", email: "abc.de", valid: false },
            { tag: "two at signs", email: "a@b@c.de", valid: false },
            { tag: "inner space", email: "a b@c.de", valid: false },
            { tag: "inner no-break space", email: "a\u00a0b@c.de", valid: false },
            { tag: "spaces only", email: "      ", valid: false },
            { tag: "empty", email: "", valid: false },
            { tag: "local part of 64", email: "a".repeat(64) + "@b.cd", valid: true },
            { tag: "local part of 65", email: "a".repeat(65) + "@b.cd", valid: false },
            { tag: "label of 63", email: "a@" + "b".repeat(63) + ".cd", valid: true },
            { tag: "label of 64", email: "a@" + "b".repeat(64) + ".cd", valid: false },
            { tag: "longer than 254",
              email: "a@" + ("b".repeat(60) + ".").repeat(5) + "cd", valid: false }
        ]
    }

    function test_email(data) {
        compare(AuthValidation.validEmailAddress(data.email), data.valid)
    }

    function test_normalizedEmailTrimsOnly() {
        compare(AuthValidation.normalizedEmail("  U@Example.com \t"), "U@Example.com")
        compare(AuthValidation.normalizedEmail("   "), "")
        compare(AuthValidation.normalizedEmail(undefined), "")
    }

    function test_registrationAlias_data() {
        return [
            { tag: "plain", email: "ab@c.de", allowed: true },
            { tag: "plus", email: "a+b@c.de", allowed: false },
            { tag: "inner dot", email: "a.b@c.de", allowed: false },
            { tag: "dot only in domain", email: "ab@c.d.de", allowed: true },
            { tag: "trimmed first", email: " ab@c.de ", allowed: true }
        ]
    }

    function test_registrationAlias(data) {
        compare(AuthValidation.registerEmailAliasAllowed(data.email), data.allowed)
    }

    function test_chinaPhone_data() {
        return [
            { tag: "13 prefix", phone: "13800138000", valid: true },
            { tag: "19 prefix", phone: "19912345678", valid: true },
            { tag: "second digit 2", phone: "12800138000", valid: false },
            { tag: "second digit 0", phone: "10800138000", valid: false },
            { tag: "10 digits", phone: "1380013800", valid: false },
            { tag: "12 digits", phone: "138001380001", valid: false },
            { tag: "country code", phone: "+8613800138000", valid: false },
            { tag: "inner space", phone: "138 0013 800", valid: false }
        ]
    }

    function test_chinaPhone(data) {
        compare(AuthValidation.validChinaPhone(data.phone), data.valid)
    }

    // Each requirement alone, in the order the checklist shows them, and all of them together.
    function test_passwordRules_data() {
        return [
            { tag: "eight mixed", password: "abc12345", met: [true, true, true, true], ok: true },
            { tag: "seven mixed", password: "abc1234", met: [false, true, true, true], ok: false },
            { tag: "64 mixed", password: "a1".repeat(32), met: [true, true, true, true], ok: true },
            { tag: "65 mixed", password: "a1".repeat(32) + "b", met: [false, true, true, true],
              ok: false },
            { tag: "no digit", password: "abcdefgh", met: [true, true, false, true], ok: false },
            { tag: "no letter", password: "12345678", met: [true, false, true, true], ok: false },
            { tag: "every allowed sign", password: "aZ9!@#$%^&*()_+-=[]{};':\"\\|,.<>/?~",
              met: [true, true, true, true], ok: true },
            { tag: "inner space", password: "abcd 1234", met: [true, true, true, false], ok: false },
            { tag: "backtick", password: "abcd`1234", met: [true, true, true, false], ok: false },
            { tag: "non-ASCII letter", password: "abcd\u00e91234", met: [true, true, true, false],
              ok: false },
            { tag: "empty", password: "", met: [false, false, false, false], ok: false }
        ]
    }

    function test_passwordRules(data) {
        const met = [AuthValidation.passwordLengthValid(data.password),
                     AuthValidation.passwordHasLetter(data.password),
                     AuthValidation.passwordHasNumber(data.password),
                     AuthValidation.passwordHasValidCharacters(data.password)]
        compare(met, data.met)
        compare(AuthValidation.passwordMeetsRequirements(data.password), data.ok)
        // The fields let through exactly the characters the rule accepts.
        compare(AuthValidation.passwordFieldFilter.test(data.password),
                data.met[3] || data.password === "")
    }
}
