/* transawk: analysis pass and code generator.
 *
 * prewalk records in symtab which plain variables are used as numbers;
 * walk then writes the script text of every node.  walk's numeric flag is a
 * set of two bits: 1 = certainly a number, 2 = a variable the analysis
 * marked numeric.  A comparison whose operands give only bit 2 gets the
 * checker mark in place of the space before its operator.  Text that the
 * layout must not touch (strings, patterns, comments) is written with the
 * high bit set on every byte. */
#include "transawk.h"

#include "util.h"

#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Text gathered apart from the string that walk returns: S_add_open appends one line per file
// handle to opens, and S_walk_userdef appends each finished function to subs. S_walk_prog creates
// both empty before it walks its first child, so a node that opens a file or defines a function
// must not be generated ahead of that.
StrCell *opens, *subs;
/* Set while the BEGIN part is generated. */
static int in_begin_part;
/* Set when the BEGIN part leaves through "last line": BEGIN and the record
 * loop then sit in a block of that label, so that the exit skips the input
 * and goes on with END, while the loop's own label stays the innermost one
 * for the statements inside it. */
static int begin_exit;
// Indexed by awk field number, which starts at 1, hence the extra element: element NAMEARY_MAX is
// still valid. S_walk_prog fills it from the -n list, and the strings stay allocated until exit.
char *nameary[NAMEARY_MAX + 1];
// Number of the last field that has a -n name; 0 means no names were given. Field code compares
// against it to choose between a name and the $Fld<n> form.
int arymax;

/* Precedence levels of the generated operators, loosest first.  A caller
 * passes the level its operand must reach; an operand below it gets
 * parentheses.  Level + 1 asks for a strictly tighter operand (the right
 * side of a left-associative operator).  P_NONE: needs no parentheses. */
constexpr int P_COMMA = 10;
constexpr int P_ASSIGN = 15;
// Assignment groups to the right, so its right operand is asked for at this same level and a = b =
// c needs no parentheses. The target is generated with useval 0 and is therefore not wrapped at
// all.
constexpr int P_COND = 20;
constexpr int P_RANGE = 25;
constexpr int P_OROR = 30;
constexpr int P_ANDAND = 35;
// Both operands of a comparison are asked for at level 56, one above this. A comparison used as an
// operand of another one is thus put in parentheses on either side.
constexpr int P_RELOP = 55;
constexpr int P_DEFINED = 60;
constexpr int P_ADD = 75;
constexpr int P_MULT = 80;
constexpr int P_MATCHOP = 85;
constexpr int P_UNARY = 90;
// The one binary arithmetic operator here that groups to the right, so the left operand is asked
// for at the stricter level 96. A unary minus on the left has level 90 and becomes (-$a) ** $b,
// since the script would otherwise apply the minus after the power.
constexpr int P_POW = 95;
constexpr int P_INCR = 100;
constexpr int P_NONE = 999;

/* Length of the top text past which it counts as holding settings. */
constexpr int SETTINGS_MIN_LEN = 20;

/* Metacharacters of the script's patterns: a one-character separator among
 * them is written with a backslash. */
static const char regex_meta[] = "*+?.[]()|^$\\";

/* ---- helpers ----------------------------------------------------------- */

static bool S_truth(const char *key)
{
    // Three states collapse to false here: no entry, an empty value and "0". Code that records a
    // negative answer can therefore store "" and need not remove the entry. The "x" that
    // S_add_open stores for a handle also reads as false.
    StrCell *value = hfetch(symtab, key);
    return value && atoi(str_get(value)) != 0;
}

// One table serves several kinds of facts, told apart by a suffix on the key: "f(" says whether
// function f returns a number, "a[]" whether array a is indexed by position, and a bare name
// whether the variable is numeric. The joined key is temporary and freed here.
static bool S_truth2(const char *name, const char *suffix)
{
    StrCell *key = str_make(name);
    str_cat(key, suffix);
    bool result = S_truth(str_get(key));
    str_free(key);
    return result;
}

static void S_catc(StrCell *str, int c)
{
    char ch = static_cast<char>(c);
    str_ncat(str, &ch, 1);
}

/* A byte that protection cannot carry: DEL would turn into the checker
 * mark and a byte above 127 would lose its high bit. */
static bool S_unprotectable(int c)
{
    // The mask matters because plain char may be signed: byte 233 can arrive as -23, which would
    // compare below DEL_BYTE, and the mask turns it back into 233. The bytes 0 to 126 pass as
    // protectable.
    return (c & 0xff) >= DEL_BYTE;
}

/* Appends generated text that must stay whole: a string constant or a
 * pattern of the translator's own, which the layout pass must never break
 * at one of its spaces. */
static void S_cat_protected(StrCell *str, const char *text)
{
    for (; *text; text++)
        S_catc(str, *text | PROTECT_BIT);
}

/* Appends a one-character separator pattern, protected as above. */
static void S_cat_sep_pattern(StrCell *str, const char *pat, int c)
{
    // The longest pattern the callers pass gives seven characters, such as /[:\n]/ with the escape
    // written out, so the buffer has room to spare. A longer format would be cut off silently by
    // snprintf.
    char buf[16];
    snprintf(buf, sizeof buf, pat, c);
    S_cat_protected(str, buf);
}

/* Writes such a byte as an octal escape, which both double-quoted strings
 * and patterns of the script understand. */
static void S_cat_octal(StrCell *str, int c)
{
    // A backslash, three digits and the terminator take five bytes. Byte 233 becomes \351 and DEL
    // becomes \177. Three digits are written even for small values, so a digit that follows in the
    // text cannot be taken as part of the escape.
    char esc[8];
    snprintf(esc, sizeof esc, "\\%03o", c & 0xff);
    for (const char *p = esc; *p; p++)
        S_catc(str, *p | PROTECT_BIT);
}

static void S_catf(StrCell *str, const char *pat, ...) __attribute__((format(printf, 2, 3)));

static void S_catf(StrCell *str, const char *pat, ...)
{
    va_list args, again;
    va_start(args, pat);
    // The first vsnprintf only measures and uses up its argument list in doing so. The second
    // pass, which writes into a buffer of exactly the measured size, needs a copy taken
    // beforehand.
    va_copy(again, args);
    int len = vsnprintf(nullptr, 0, pat, args);
    va_end(args);
    char *buf = static_cast<char *>(safemalloc(static_cast<size_t>(len) + 1));
    vsnprintf(buf, static_cast<size_t>(len) + 1, pat, again);
    va_end(again);
    str_ncat(str, buf, len);
    safefree(buf);
}

/* Appends a child's text and releases it. */
static void S_cat_walk(StrCell *str, int useval, int level, int node, int *numeric, int minprec)
{
    StrCell *kid = walk(useval, level, node, numeric, minprec);
    str_scat(str, kid);
    str_free(kid);
}

// The protect bit is stripped so that a quote written by S_walk_str compares equal to a plain
// quote character. Empty text gives 0, which matches none of the characters the callers test for.
static int S_first_byte(StrCell *str)
{
    return str_len(str) ? (str_get(str)[0] & 0x7f) : 0;
}

// A level is four columns wide and two levels share a tab: level 1 gives four blanks, level 2 one
// tab, level 3 a tab and four blanks. Level 0 adds nothing.
void tab(StrCell *str, int lvl)
{
    for (; lvl > 1; lvl -= 2)
        str_cat(str, "\t");
    if (lvl)
        str_cat(str, "    ");
}

// Moves to a fresh, correctly indented line whatever the text ended with: trailing white space is
// cut, then a single newline and the indentation are added. Repeating the call with the same level
// changes nothing. Empty text gets the indentation without a newline. Protected blanks, as at the
// end of a comment, have their high bit set and are not trimmed.
void fixtab(StrCell *str, int lvl)
{
    char *buf = str_get(str);
    int len = static_cast<int>(str->text_len);
    while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\t' || buf[len - 1] == '\n'))
        len--;
    // The buffer is shortened in place, so the terminator and text_len must both be updated before
    // str_cat is called; otherwise the string functions would see two different ends.
    buf[len] = '\0';
    str->text_len = static_cast<uint32_t>(len);
    if (len)
        str_cat(str, "\n");
    tab(str, lvl);
}

// Ends a statement unless it is empty or already ends in ';' or '}'. The closing brace of a
// subscript is written protected and so does not count as a block's brace: a statement ending in
// $x{$k} still gets its semicolon.
void addsemi(StrCell *str)
{
    char *buf = str_get(str);
    int len = static_cast<int>(str->text_len);
    // The white space is skipped for the test but left in place, and the semicolon goes after it.
    // When the text ends in a comment, the semicolon therefore lands on the following line and not
    // inside the comment.
    while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\t' || buf[len - 1] == '\n'))
        len--;
    if (len > 0 && buf[len - 1] != ';' && buf[len - 1] != '}')
        str_cat(str, ";");
}

/* The scalars that hold fields 1 .. maxfld when the record is not split
 * into an array: the -n names first, then $Fld<n>. */
static void S_cat_field_name(StrCell *str, int field)
{
    // With two -n names and maxfld 4, the fields come out as the two names followed by $Fld3 and
    // $Fld4. The OFLD case of walk makes the same choice, and both must agree or a rule would read
    // a variable that the split does not set.
    if (field <= arymax)
        S_catf(str, "$%s", nameary[field]);
    else
        S_catf(str, "$Fld%d", field);
}

// Writes the statement that loads the fields from $_, for instance ($Fld1,$Fld2) = split(' ', $_);
// and then indents for the next one. It reads split_to_array, maxfld, const_FS and saw_FS as they
// stand, so S_walk_prog must have settled them before the first call.
void emit_split(StrCell *str, int level)
{
    if (split_to_array)
        str_cat(str, "@Fld");
    else {
        str_cat(str, "(");
        for (int i = 1; i <= maxfld; i++) {
            S_cat_field_name(str, i);
            str_cat(str, i < maxfld ? "," : ")");
        }
        if (maxfld < 1)
            str_cat(str, ")");
    }
    str_cat(str, " = split(");
    /* A separator keeps trailing empty fields, as awk's do; the default
     * blank splitting must not, or a record ending in blanks would gain
     * one more field than awk counts. */
    if (const_FS) {
        // The class also holds the newline, so a line end separates fields just like the given
        // character. For a ':' separator the pattern is /[:\n]/.
        S_cat_sep_pattern(str, "/[%c\\n]/", const_FS);
        str_cat(str, ", $_, -1);\n");
    } else if (saw_FS) {
        str_cat(str, "$FS, $_, -1);\n");
    } else {
        S_cat_protected(str, "' '");
        str_cat(str, ", $_);\n");
    }
    tab(str, level);
}

/* The record rebuilt from its fields, for print and the built-ins when a
 * field was assigned. */
static void S_cat_rebuilt_record(StrCell *str, const char *sep_between)
{
    // The separator is the run-time $, when the program mentions OFS, and otherwise a literal
    // blank, which has to be protected so that the layout does not break the line at it.
    auto cat_ofs = [str] {
        if (saw_OFS)
            str_cat(str, "$,");
        else
            S_cat_protected(str, "' '");
    };
    if (split_to_array) {
        str_cat(str, "join(");
        cat_ofs();
        str_cat(str, ",@Fld)");
        return;
    }
    // A null separator asks for one joined value, which a built-in function needs as its argument.
    // A given separator asks for a bare list of the fields, which print can take directly. With no
    // fields at all, the joined form falls back to $_ and the list form stays empty, for which
    // S_walk_print then writes $_.
    if (!sep_between) {
        str_cat(str, "join(");
        cat_ofs();
        str_cat(str, ", ");
        for (int i = 1; i <= maxfld; i++) {
            S_cat_field_name(str, i);
            str_cat(str, i < maxfld ? "," : ")");
        }
        if (maxfld < 1)
            str_cat(str, "$_)");
        return;
    }
    for (int i = 1; i <= maxfld; i++) {
        S_cat_field_name(str, i);
        if (i < maxfld)
            str_cat(str, sep_between);
    }
}

/* ---- analysis pass ----------------------------------------------------- */

static void S_numericize(int node)
{
    // A name alone has one child; an array element has two and is ignored, as are fields and
    // absent nodes. Entries are added under the name without its '$', and the analysis does not
    // take them back: one numeric use marks the variable for the whole program.
    if (node && node_type(node) == OVAR && node_len(node) == 1)
        hstore(symtab, node_text(node_kid(node, 1)), str_make("1"));
}

static int S_pre(int numit, int level, int node)
{
    int numeric;
    prewalk(numit, level, node, &numeric);
    return numeric;
}

// numit flows down and says that the parent needs a number, which marks a plain variable found
// there. The result in numericptr flows up and says that the expression itself yields a number. A
// plain variable reports 0 even when it is marked, so x = y tells nothing about x. The whole tree
// must be analysed before walk starts, since a later use can change how an earlier comparison is
// written.
int prewalk(int numit, int level, int node, int *numericptr)
{
    if (!node) {
        *numericptr = 0;
        return 0;
    }
    int type = node_type(node);
    int len = node_len(node);
    int numeric = 0;
    auto kid = [node](int k) { return node_kid(node, k); };
    level++;
    switch (type) {
    case OPROG:
        for (int i = 1; i <= 4; i++)
            S_pre(0, level, kid(i));
        break;
    case OHUNKS:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        if (len == 3)
            S_pre(0, level, kid(3));
        break;
    case ORANGE:
        S_pre(1, level, kid(1));
        S_pre(1, level, kid(2));
        break;
    case OHUNK:
        S_pre(0, level, kid(1));
        if (len >= 2)
            S_pre(0, level, kid(2));
        break;
    case OPPAREN:
    case OPNOT:
        S_pre(0, level, kid(1));
        break;
    case OPANDAND:
    case OPOROR:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        break;
    case OCPAREN:
    case ORPAREN:
    case OMPAREN:
    case OPAREN:
        numeric = S_pre(0, level, kid(1));
        break;
    case OCANDAND:
    case OCOROR:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        S_pre(0, level, kid(3));
        numeric = 1;
        break;
    case OCNOT:
        S_pre(0, level, kid(1));
        numeric = 1;
        break;
    case ORELOP:
    case OMATCHOP:
        S_pre(0, level, kid(2));
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(3));
        numeric = 1;
        break;
    case OCONCAT:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        break;
    case OASSIGN: {
        S_pre(0, level, kid(2));
        S_pre(0, level, kid(1));
        int numarg = S_pre(0, level, kid(3));
        // The operator is a STRING leaf, and one longer than a single character, such as +=,
        // implies arithmetic. So x = 5 marks x through its right side, while x += y marks x
        // because of the operator and y as well, since y did not report itself as a number.
        bool compound = strlen(node_text(kid(1))) > 1;
        if (numarg || compound)
            S_numericize(kid(2));
        if (compound && !numarg)
            S_numericize(kid(3));
        numeric = numarg;
        break;
    }
    case OADD:
    case OSUBTRACT:
    case OMULT:
    case ODIV:
    case OMOD:
    case OPOW:
        // The operands are visited with numit 1: in a + b both plain variables get marked, whereas
        // for an element such as t[i] neither the array nor the subscript does.
        S_pre(1, level, kid(1));
        S_pre(1, level, kid(2));
        numeric = 1;
        break;
    case OPOSTINCR:
    case OPOSTDECR:
    case OPREINCR:
    case OPREDECR:
    case OUMINUS:
    case OUPLUS:
        S_pre(1, level, kid(1));
        numeric = 1;
        break;
    case OGETLINE:
    // STRING has to be caught here and not in the default branch, because its cell holds a text
    // pointer that the default loop would take for a child's index. Operator leaves reach this
    // case through the comparison and assignment nodes.
    case OSTRING:
    case OSNEWLINE:
    case ONEWLINE:
    case OCOMMENT:
    case OSEMICOLON:
    case OSCOMMENT:
    case OBREAK:
    case ONEXT:
    case OCONTINUE:
    case ORAND:
        break;
    case OSPRINTF:
    case OSTR:
    case OFLD:
    case OVFLD:
    case OREGEX:
        if (len >= 1)
            S_pre(0, level, kid(1));
        break;
    case OCLOSE:
        if (len >= 1)
            S_pre(0, level, kid(1));
        break;
    case ONUM:
        S_pre(0, level, kid(1));
        numeric = 1;
        break;
    case OSUBSTR:
        S_pre(0, level, kid(1));
        S_pre(1, level, kid(2));
        if (len == 3)
            S_pre(1, level, kid(3));
        break;
    case OSPLIT:
        S_pre(0, level, kid(2));
        if (len == 3)
            S_pre(0, level, kid(3));
        S_pre(0, level, kid(1));
        numeric = 1;
        break;
    case OINDEX:
    case OMATCH:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        numeric = 1;
        break;
    case OVAR:
    case ODELETE:
    case ODEFINED:
    case OSTAR:
        S_pre(0, level, kid(1));
        // A second child is a subscript, visited without asking for a number, because awk
        // subscripts are strings. Without one, the node is the variable itself and is marked when
        // the parent wanted a number.
        if (len >= 2)
            S_pre(0, level, kid(2));
        else if (numit)
            S_numericize(node);
        break;
    case OCOMMA:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        S_pre(0, level, kid(3));
        break;
    case OSTATES:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        break;
    case OSTATE:
        if (len >= 1)
            S_pre(0, level, kid(1));
        if (len >= 2)
            S_pre(0, level, kid(2));
        break;
    case OPRINT:
    case OPRINTF:
        if (len == 3) {
            S_pre(0, level, kid(3));
            S_pre(0, level, kid(2));
        }
        S_pre(type == OPRINT, level, kid(1));
        break;
    case OEXIT:
        if (len >= 1)
            S_pre(1, level, kid(1));
        break;
    case OIF:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        if (len == 3)
            S_pre(0, level, kid(3));
        break;
    case OWHILE:
        S_pre(0, level, kid(1));
        S_pre(0, level, kid(2));
        break;
    case OFOR:
        for (int i = 1; i <= 4; i++)
            S_pre(0, level, kid(i));
        break;
    case OFORIN:
        S_pre(0, level, kid(2));
        S_pre(0, level, kid(1));
        break;
    case OBLOCK:
        if (len == 2)
            S_pre(0, level, kid(2));
        S_pre(0, level, kid(1));
        break;
    case OLENGTH:
    case OSYSTEM:
        if (len >= 1)
            S_pre(0, level, kid(1));
        numeric = 1;
        break;
    case OLOG:
    case OEXP:
    case OSQRT:
    case OINT:
    case OATAN2:
    case OSIN:
    case OCOS:
    case OSRAND:
        if (len >= 1)
            S_pre(1, level, kid(1));
        numeric = 1;
        break;
    case OSUB:
    case OGSUB: {
        if (len == 3)
            S_pre(0, level, kid(3));
        int repl = kid(2);
        // The child of the replacement is visited in place of the replacement node itself. The
        // STRING test comes first because such a leaf has no node index to follow.
        if (repl && node_type(repl) != OSTRING && node_len(repl) >= 1)
            S_pre(0, level, node_kid(repl, 1));
        S_pre(0, level, kid(1));
        numeric = 1;
        break;
    }
    case OUSERFUN: {
        const char *name = node_text(kid(1));
        fixrargs(name, kid(2), 0);
        // The entry is written when the definition is analysed. A call met earlier than that finds
        // none and counts as not numeric.
        numeric = S_truth2(name, "(");
        S_pre(0, level, kid(2));
        break;
    }
    case OUSERDEF: {
        // Reset for each function; any ORETURN in the body with a numeric value sets it, and one
        // such return is enough. The answer is then stored under "name(" as "1" or "", where
        // S_truth2 finds it.
        subretnum = 0;
        S_pre(0, level, kid(2));
        S_pre(0, level, kid(4));
        S_pre(0, level, kid(5));
        StrCell *key = str_make(node_text(kid(1)));
        str_cat(key, "(");
        hstore(symtab, str_get(key), str_make(subretnum ? "1" : ""));
        str_free(key);
        break;
    }
    case ORETURN:
        if (len >= 1 && S_pre(0, level, kid(1)))
            subretnum = 1;
        break;
    default:
        /* JUNK, PAT, REDIR, DO, COND and anything unknown. */
        if (len > 5)
            Myfatal("Garbage length in prewalk");
        for (int i = 1; i <= len; i++)
            S_pre(0, level, kid(i));
        break;
    }
    *numericptr = numeric;
    return 1;
}

/* ---- code generator: handles and open lines ----------------------------- */

/* The handle named after a constant file name: upper case, every other
 * byte '_', and "_FH" when that leaves no '_'. */
static StrCell *S_handle_name(StrCell *constant)
{
    // The text includes its quotes, so the loop runs from 1 to len - 2. For '/tmp/out' the result
    // is _TMP_OUT; for 'stderr' no underscore arises, and STDERR_FH keeps the handle apart from
    // the predefined STDERR.
    const char *text = str_get(constant);
    int len = static_cast<int>(constant->text_len);
    StrCell *name = str_new(len);
    str_set(name, "");
    bool underscore = false;
    for (int i = 1; i < len - 1; i++) {
        int c = text[i] & 0x7f;
        if (islower(c))
            c = toupper(c);
        else if (!isalnum(c)) {
            c = '_';
            underscore = true;
        }
        S_catc(name, c);
    }
    if (!underscore)
        str_cat(name, "_FH");
    return name;
}

static bool S_is_quoted(StrCell *text)
{
    // Looks at the first byte alone, with its protect bit removed, and accepts either kind of
    // quote. It says nothing about what follows the constant.
    int c = S_first_byte(text);
    return c == '\'' || c == '"';
}

/* Whether a name put after the mode of a two-argument open would not stay
 * the file name awk means: leading mode or pipe characters, a trailing
 * pipe, or blanks that open would strip. */
static bool S_open_would_reinterpret(const char *name, int len)
{
    // The callers pass the name without its quotes, so the empty constant arrives with length 0
    // and has no first or last byte to look at.
    if (len <= 0)
        return false;
    int first = name[0] & 0x7f;
    int last = name[len - 1] & 0x7f;
    return strchr("<>+&| \t", first) || strchr("| \t", last);
}

/* Adds the open line of a constant file name once per handle. */
static void S_add_open(StrCell *handle, StrCell *constant, const char *redir, bool input, bool pipe)
{
    // The handle itself serves as the key in symtab, and the "x" stored below marks it as done.
    // Further uses of the same file return at once and share the one open line.
    if (hfetch(symtab, str_get(handle)))
        return;
    hstore(symtab, str_get(handle), str_make("x"));
    const char *text = str_get(constant);
    int len = static_cast<int>(constant->text_len);
    char q[2] = {static_cast<char>(text[0] & 0x7f), '\0'};
    bool dq = q[0] == '"';
    // For input the redirection text is empty and the pipe flag decides; for output a redirection
    // of "|" means a command. A command keeps the two-argument form, in which the pipe character
    // stands beside its text.
    bool command = input ? pipe : strcmp(redir, "|") == 0;
    str_cat(opens, "open(");
    str_scat(opens, handle);
    str_cat(opens, ", ");
    if (!command && S_open_would_reinterpret(text + 1, len - 2)) {
        /* The explicit mode keeps the name a file name. */
        str_cat(opens, "'");
        str_cat(opens, input ? "<" : redir);
        str_cat(opens, "', ");
        str_scat(opens, constant);
    }
    else {
        str_cat(opens, q);
        if (!input)
            str_cat(opens, redir);
        // Drops the constant's own quotes, as the mode has to go inside them. Writing to 'out'
        // gives open(OUT_FH, '>out') and a message that names the file.
        str_ncat(opens, text + 1, len - 2);
        if (input && pipe)
            str_cat(opens, "|");
        str_cat(opens, q);
    }
    str_cat(opens, ") || die ");
    if (input)
        S_cat_protected(opens, pipe ? "'Cannot pipe from \"" : "'Cannot open file \"");
    else
        S_cat_protected(opens, strcmp(redir, "|") == 0 ? "'Cannot pipe to \"" : "'Cannot create file \"");
    // A double-quoted name may hold escapes that single quotes would show literally. The message
    // is therefore closed, the name is joined on in double quotes of its own, and the
    // single-quoted text is resumed: 'Cannot create file "'."name".'".'
    if (dq)
        str_cat(opens, "'.\"");
    str_ncat(opens, text + 1, len - 2);
    if (dq)
        str_cat(opens, "\".'");
    str_cat(opens, "\".';\n");
}

/* ---- code generator ------------------------------------------------------ */

static StrCell *S_walk_prog(int level, int node);
static StrCell *S_walk_userdef(int level, int node);
static StrCell *S_walk_str(int node);
static StrCell *S_walk_regex(int node);
static StrCell *S_walk_split(int useval, int level, int node);
static StrCell *S_walk_sub(int useval, int level, int node);
static StrCell *S_walk_getline(int useval, int level, int node);
static StrCell *S_walk_print(int level, int node);
static StrCell *S_walk_forin(int level, int node);
static void S_cat_subscript(StrCell *str, int level, int node, const char *name);

// Gives the script's expression for an awk variable that has no variable of its own there, or null
// for an ordinary one. It sets the numeric flag only for FNR, NR and NF; in the other cases the
// caller's value stands.
static const char *S_special_var(const char *text, int *numeric)
{
    if (strcmp(text, "$FNR") == 0) {
        // The count makes S_walk_prog and S_getline_functions write the code that moves $FNRbase
        // at the end of a file. If the first file had 10 lines, the first line of the second has
        // $. at 11 and the base at 10, which gives 1.
        saw_FNR++;
        *numeric = 1;
        return "($.-$FNRbase)";
    }
    if (strcmp(text, "$NR") == 0) {
        *numeric = 1;
        return "$.";
    }
    if (strcmp(text, "$NF") == 0) {
        *numeric = 1;
        return "($#Fld+1)";
    }
    if (strcmp(text, "$0") == 0)
        return "$_";
    // The script's @ARGV leaves out the command name, which awk counts. With one argument $#ARGV
    // is 0 and the result is 2.
    if (strcmp(text, "$ARGC") == 0)
        return "($#ARGV+2)";
    return nullptr;
}

static const char *S_string_op(const char *op)
{
    static const char *const pairs[][2] = {
        {"==", "eq"}, {"!=", "ne"}, {"<", "lt"}, {"<=", "le"}, {">", "gt"}, {">=", "ge"},
    };
    for (const auto &p : pairs)
        if (strcmp(op, p[0]) == 0)
            return p[1];
    return op;
}

// Searches the whole text and ignores the protect bit, so a quote inside a larger expression
// counts too, not just one at the start as in S_is_quoted.
static bool S_has_quote(StrCell *str)
{
    for (const char *p = str_get(str); *p; p++)
        if ((*p & 0x7f) == '\'' || (*p & 0x7f) == '"')
            return true;
    return false;
}

static void S_cat_builtin_arg(StrCell *str, int level, int node, int type)
{
    int numarg;
    // Both a missing argument node and one that generates no text lead to the default argument,
    // the record. Once the program assigns to a field, $_ no longer reflects the fields, and the
    // record is then joined from them again.
    StrCell *arg = node_len(node) >= 1 ? walk(1, level, node_kid(node, 1), &numarg, 0) : str_make("");
    if (!str_len(arg)) {
        if (lval_field)
            S_cat_rebuilt_record(arg, nullptr);
        else
            str_set(arg, "$_");
    }
    // While records keep their line end, length($_) counts it and awk does not, so one is taken
    // off. The test compares generated text, so an explicit length($0) gets the same treatment as
    // a bare length.
    if (type == OLENGTH && strcmp(str_get(arg), "$_") == 0 && !do_chop) {
        str_cat(str, "(length($_) - 1)");
        str_free(arg);
        return;
    }
    // Indexed by type - OLENGTH, which relies on OLENGTH, OLOG, OEXP, OSQRT and OINT following one
    // another in NodeType in this order. Inserting a type between them would select the wrong
    // function.
    static const char *const names[] = {
        "length(", "log(", "exp(", "sqrt(", "int(",
    };
    const char *fname;
    switch (type) {
    case OLENGTH: case OLOG: case OEXP: case OSQRT: case OINT:
        fname = names[type - OLENGTH];
        break;
    case OATAN2: fname = "atan2("; break;
    case OSIN: fname = "sin("; break;
    case OCOS: fname = "cos("; break;
    case OSRAND: fname = "srand("; break;
    default: fname = "system("; break;
    }
    str_cat(str, fname);
    str_scat(str, arg);
    str_cat(str, ")");
    str_free(arg);
}

// Returns a new string that the caller must free; an absent node gives an empty one. Each case
// writes its text and sets prec to the level of the operator it put outermost, and the end of the
// function compares this with minprec. useval says that the value is used: statements pass 0 and
// are not put in parentheses. The flags raised on the way, such as saw_FNR or saw_getline, are
// read by S_walk_prog afterwards, so generation order matters.
StrCell *walk(int useval, int level, int node, int *numericptr, int minprec)
{
    if (!node) {
        *numericptr = 0;
        return str_make("");
    }
    int type = node_type(node);
    int len = node_len(node);
    int numeric = 0;
    int numarg;
    int prec = P_NONE;
    auto kid = [node](int k) { return node_kid(node, k); };
    StrCell *str = str_new(0);
    str_set(str, "");

    switch (type) {
    case OPROG:
        // The helper returns a string of its own, so the empty one made above is released first.
        // The other cases that hand over to a helper do the same.
        str_free(str);
        str = S_walk_prog(level, node);
        break;
    case OUSERDEF:
        str_free(str);
        str = S_walk_userdef(level, node);
        break;
    case OSTRING:
        str_set(str, node_text(node));
        break;
    case ONUM:
        str_set(str, node_text(kid(1)));
        numeric = 1;
        break;
    case OSTR:
        str_free(str);
        str = S_walk_str(node);
        break;
    case OREGEX:
        str_free(str);
        str = S_walk_regex(node);
        break;
    case OVAR:
    case OSTAR: {
        const char *name = node_text(kid(1));
        if (type == OSTAR) {
            str_cat(str, "*");
            str_cat(str, name);
            numeric = S_truth(name) ? 2 : 0;
        }
        else if (len == 1) {
            str_cat(str, "$");
            str_cat(str, name);
            // The analysis yields bit 2 only, a likely number. S_special_var may then raise it to
            // 1 for a variable that is a number by definition.
            numeric = S_truth(name) ? 2 : 0;
            if (const char *special = S_special_var(str_get(str), &numeric))
                str_set(str, special);
        }
        else {
            str_cat(str, "$");
            str_cat(str, name);
            S_cat_subscript(str, level, node, name);
        }
        break;
    }
    case ODEFINED:
        prec = P_DEFINED;
        str_cat(str, "defined $");
        str_cat(str, node_text(kid(1)));
        S_cat_subscript(str, level, node, node_text(kid(1)));
        break;
    case ODELETE:
        str_cat(str, "delete $");
        str_cat(str, node_text(kid(1)));
        S_cat_subscript(str, level, node, node_text(kid(1)));
        break;
    case OFLD: {
        const char *num = node_text(kid(1));
        /* $010 is field 10: no leading zero may make it octal. */
        while (num[0] == '0' && num[1])
            num++;
        int n = atoi(num);
        if (split_to_array)
            S_catf(str, "$Fld[(%s)-1]", num);
        else if (n > arymax)
            S_catf(str, "$Fld%s", num);
        else
            S_catf(str, "$%s", nameary[n]);
        break;
    }
    case OVFLD: {
        // Parentheses around the field expression are dropped because the subscript brings its
        // own. $(i+1) becomes $Fld[($i + 1)-1], the subtraction turning awk's field number into a
        // position counted from 0.
        int target = kid(1);
        if (node_type(target) == OPAREN)
            target = node_kid(target, 1);
        str_cat(str, "$Fld[(");
        S_cat_walk(str, 1, level, target, &numarg, 0);
        str_cat(str, ")-1]");
        break;
    }
    case OADD:
    case OSUBTRACT:
        prec = P_ADD;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_ADD);
        str_cat(str, type == OADD ? " + " : " - ");
        // For a - (b - c) the inner subtraction has level 75 and is asked for at 76, so it keeps
        // its grouping; on the left side 75 is enough and a - b - c stays bare.
        S_cat_walk(str, 1, level, kid(2), &numarg, P_ADD + 1);
        numeric = 1;
        break;
    case OMULT:
    case ODIV:
    case OMOD:
        prec = P_MULT;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_MULT);
        str_cat(str, type == OMULT ? " * " : type == ODIV ? " / " : " % ");
        S_cat_walk(str, 1, level, kid(2), &numarg, P_MULT + 1);
        numeric = 1;
        break;
    case OPOW:
        prec = P_POW;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_POW + 1);
        str_cat(str, " ** ");
        S_cat_walk(str, 1, level, kid(2), &numarg, P_POW);
        numeric = 1;
        break;
    case OUMINUS:
        prec = P_UNARY;
        str_cat(str, "-");
        S_cat_walk(str, 1, level, kid(1), &numarg, P_UNARY);
        numeric = 1;
        break;
    case OUPLUS:
        S_cat_walk(str, 1, level, kid(1), &numarg, 0);
        numeric = 1;
        break;
    case OPOSTINCR:
    case OPOSTDECR:
        prec = P_INCR;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_INCR + 1);
        str_cat(str, type == OPOSTINCR ? "++" : "--");
        numeric = 1;
        break;
    case OPREINCR:
    case OPREDECR:
        prec = P_INCR;
        str_cat(str, type == OPREINCR ? "++" : "--");
        S_cat_walk(str, 1, level, kid(1), &numarg, P_INCR + 1);
        numeric = 1;
        break;
    case OCONCAT:
        prec = P_ADD;
        // The script's '.' has the same precedence as '+', so an addition on either side must be
        // wrapped: ($a + $b) . $c. Another concatenation may stay bare on both sides, because
        // joining gives the same text however it is grouped.
        S_cat_walk(str, 1, level, kid(1), &numarg, node_type(kid(1)) == OCONCAT ? P_ADD : P_ADD + 1);
        str_cat(str, " . ");
        S_cat_walk(str, 1, level, kid(2), &numarg, node_type(kid(2)) == OCONCAT ? P_ADD : P_ADD + 1);
        break;
    case OASSIGN: {
        prec = P_ASSIGN;
        const char *op = node_text(kid(1));
        S_cat_walk(str, 0, level, kid(2), &numarg, 0);
        str_cat(str, " ");
        str_cat(str, op);
        str_cat(str, " ");
        S_cat_walk(str, 1, level, kid(3), &numarg, P_ASSIGN);
        // A compound operator makes the result certainly numeric. For a plain '=' the right side's
        // two bits are handed on, so a value that was only likely to be a number stays only
        // likely.
        numeric = (strlen(op) > 1 ? 1 : 0) | numarg;
        /* awk's paragraph mode: an empty RS means blank-line separated
         * records. */
        char *text = str_get(str);
        // The quotes arrive with their protect bit set, so the comparison works on a stripped
        // copy. The text looked for has seven characters, which lets a longer assignment skip the
        // copy because it cannot match.
        char plain[16];
        if (str->text_len < sizeof plain) {
            size_t i = 0;
            for (; text[i]; i++)
                plain[i] = static_cast<char>(text[i] & 0x7f);
            plain[i] = '\0';
            if (strcmp(plain, "$/ = ''") == 0)
                str_set(str, "$/ = \"\\n\\n\"");
        }
        break;
    }
    case ORELOP: {
        prec = P_RELOP;
        int lflag, rflag;
        StrCell *left = walk(1, level, kid(2), &lflag, P_RELOP + 1);
        StrCell *right = walk(1, level, kid(3), &rflag, P_RELOP + 1);
        // Neither side numeric, or a quoted constant on the right, gives a string operator;
        // otherwise the numeric one stays. x == 5 has bit 1 set and is certain, so no mark. Two
        // unknown variables become eq, and as no quote backs up that choice, t is set to 2 and the
        // mark is written. A variable marked numeric against "a" also ends with t at 2 and is
        // flagged.
        int t = lflag | rflag;
        const char *op = node_text(kid(1));
        if (t == 0 || (rflag == 0 && S_is_quoted(right))) {
            op = S_string_op(op);
            if (!S_has_quote(right))
                t |= 2;
        }
        str_scat(str, left);
        S_catc(str, t == 2 ? CHECKER_MARK : ' ');
        str_cat(str, op);
        str_cat(str, " ");
        str_scat(str, right);
        str_free(left);
        str_free(right);
        numeric = 1;
        break;
    }
    case OMATCHOP:
        prec = P_MATCHOP;
        S_cat_walk(str, 1, level, kid(2), &numarg, P_MATCHOP + 1);
        str_cat(str, strcmp(node_text(kid(1)), "~") == 0 ? " =~ " : " !~ ");
        S_cat_walk(str, 1, level, kid(3), &numarg, P_MATCHOP + 1);
        numeric = 1;
        break;
    case OCANDAND:
    case OPANDAND:
    case OCOROR:
    case OPOROR: {
        bool is_and = type == OCANDAND || type == OPANDAND;
        prec = is_and ? P_ANDAND : P_OROR;
        // The ordinary forms have a middle child, which is written between the operator and the
        // right operand, and the pattern forms have two children. Reading the third child of a
        // pattern form would run into the next node's cells.
        bool plain = type == OCANDAND || type == OCOROR;
        S_cat_walk(str, 1, level, kid(1), &numarg, prec);
        str_cat(str, is_and ? " && " : " || ");
        if (plain) {
            S_cat_walk(str, 1, level, kid(2), &numarg, 0);
            S_cat_walk(str, 1, level, kid(3), &numarg, prec + 1);
        }
        else
            S_cat_walk(str, 1, level, kid(2), &numarg, prec + 1);
        numeric = plain ? 1 : 0;
        break;
    }
    case OCNOT:
    case OPNOT:
        prec = P_UNARY;
        str_cat(str, "!");
        S_cat_walk(str, 1, level, kid(1), &numarg, P_UNARY);
        numeric = type == OCNOT ? 1 : 0;
        break;
    case OCPAREN:
    case ORPAREN:
    case OMPAREN:
    case OPAREN:
    case OPPAREN:
        str_cat(str, "(");
        S_cat_walk(str, useval, level, kid(1), &numarg, 0);
        str_cat(str, ")");
        numeric = type == OPPAREN ? 0 : numarg;
        break;
    case OCOND:
        prec = P_COND;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_COND);
        str_cat(str, " ? ");
        S_cat_walk(str, 1, level, kid(2), &numarg, P_COND + 1);
        str_cat(str, " : ");
        S_cat_walk(str, 1, level, kid(3), &numarg, P_COND + 1);
        break;
    case ORANGE:
        prec = P_RANGE;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_RANGE + 1);
        str_cat(str, " .. ");
        S_cat_walk(str, 1, level, kid(2), &numarg, P_RANGE + 1);
        break;
    case OCOMMA:
        prec = P_COMMA;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_COMMA);
        str_cat(str, ", ");
        // The middle child holds what stood after the comma in the source and is written there; it
        // is not an item of the list. The items are asked for above comma level on the right, so a
        // nested list would be wrapped.
        S_cat_walk(str, 1, level, kid(2), &numarg, 0);
        S_cat_walk(str, 1, level, kid(3), &numarg, P_COMMA + 1);
        break;
    case OSPRINTF:
        str_cat(str, "sprintf(");
        S_cat_walk(str, 1, level, kid(1), &numarg, 0);
        str_cat(str, ")");
        break;
    case OSUBSTR:
        str_cat(str, "substr(");
        S_cat_walk(str, 1, level, kid(1), &numarg, P_COMMA + 1);
        // awk counts characters from 1 and the script from 0. The parentheses around the start
        // keep the -1 outside whatever expression is written there: substr(s, 3) becomes
        // substr($s, (3)-1).
        str_cat(str, ", (");
        S_cat_walk(str, 1, level, kid(2), &numarg, P_COMMA + 1);
        str_cat(str, ")-1");
        if (len == 3) {
            str_cat(str, ", ");
            S_cat_walk(str, 1, level, kid(3), &numarg, P_COMMA + 1);
        }
        str_cat(str, ")");
        break;
    case OINDEX:
        // The script's index returns -1 when nothing is found and 0 for a match at the start.
        // Adding 1 gives awk's 0 and 1.
        str_cat(str, "(1+index(");
        S_cat_walk(str, 1, level, kid(1), &numarg, P_COMMA + 1);
        str_cat(str, ", ");
        S_cat_walk(str, 1, level, kid(2), &numarg, P_COMMA + 1);
        str_cat(str, "))");
        numeric = 1;
        break;
    case OMATCH:
        prec = P_ANDAND;
        S_cat_walk(str, 1, level, kid(1), &numarg, P_MATCHOP + 1);
        str_cat(str, " =~ ");
        S_cat_walk(str, 1, level, kid(2), &numarg, P_MATCHOP + 1);
        // The comma expression yields its last part, the start position: when "b" is matched in
        // "abc", the text before the match has length 1 and the value is 2.
        str_cat(str, " ? scalar($RLENGTH = length($&), $RSTART = length($`)+1) : 0");
        numeric = 1;
        break;
    case OSPLIT:
        str_free(str);
        str = S_walk_split(useval, level, node);
        numeric = 1;
        break;
    case OSUB:
    case OGSUB:
        str_free(str);
        str = S_walk_sub(useval, level, node);
        numeric = 1;
        break;
    case OLENGTH:
    case OLOG:
    case OEXP:
    case OSQRT:
    case OINT:
    case OATAN2:
    case OSIN:
    case OCOS:
    case OSRAND:
    case OSYSTEM:
        S_cat_builtin_arg(str, level, node, type);
        numeric = 1;
        break;
    case ORAND:
        str_cat(str, "rand(1)");
        break;
    case OUSERFUN: {
        const char *name = node_text(kid(1));
        str_cat(str, "&");
        str_cat(str, name);
        str_cat(str, "(");
        S_cat_walk(str, 1, level, kid(2), &numarg, 0);
        str_cat(str, ")");
        numeric = S_truth2(name, "(") ? 1 : 0;
        break;
    }
    case OGETLINE:
        str_free(str);
        str = S_walk_getline(useval, level, node);
        break;
    case OPRINT:
    case OPRINTF:
        str_free(str);
        str = S_walk_print(level, node);
        break;
    case OCLOSE: {
        // The argument's text is written twice. Pick counts each open name in %opened; deleting
        // the entry lets a later Pick open the name again, and close runs only if the entry was
        // there.
        StrCell *arg = len >= 1 ? walk(1, level, kid(1), &numarg, 0) : str_make("");
        const char *a = str_get(arg);
        S_catf(str, "delete $opened{");
        str_cat(str, a);
        str_cat(str, "} && close(");
        str_cat(str, a);
        str_cat(str, ")");
        str_free(arg);
        break;
    }

    /* Statements. */
    case OHUNK:
        // A pattern without an action prints the record. A print node without arguments is made on
        // the spot, so the text comes from S_walk_print, including the rebuilt record when a field
        // was assigned.
        if (len == 1) {
            int print = oper1(OPRINT, 0);
            S_cat_walk(str, 0, level, print, &numarg, 0);
            str_cat(str, " if ");
            S_cat_walk(str, 0, level, kid(1), &numarg, 0);
            str_cat(str, ";");
        }
        else {
            // The pattern is generated first because its text decides the form: an empty one puts
            // the action into the loop body directly, without an if around it.
            StrCell *pattern = walk(0, level, kid(1), &numarg, 0);
            if (str_len(pattern)) {
                str_cat(str, "if (");
                str_scat(str, pattern);
                str_cat(str, ") {\n");
                tab(str, level + 1);
                S_cat_walk(str, 0, level + 1, kid(2), &numarg, 0);
                fixtab(str, level);
                str_cat(str, "}\n");
                tab(str, level);
            }
            else
                S_cat_walk(str, 0, level, kid(2), &numarg, 0);
            str_free(pattern);
        }
        break;
    case OBLOCK:
        str_cat(str, "{");
        // The second child goes directly behind the opening brace, ahead of the body, although it
        // comes later in the node. The third child follows the closing brace.
        if (len >= 2 && kid(2))
            S_cat_walk(str, 0, level, kid(2), &numarg, 0);
        fixtab(str, level + 1);
        S_cat_walk(str, 0, level + 1, kid(1), &numarg, 0);
        addsemi(str);
        fixtab(str, level);
        str_cat(str, "}\n");
        tab(str, level);
        if (len == 3)
            S_cat_walk(str, 0, level, kid(3), &numarg, 0);
        break;
    case OSTATE:
        if (len >= 1)
            S_cat_walk(str, 0, level, kid(1), &numarg, 0);
        if (len >= 2 && kid(2)) {
            StrCell *sep = walk(0, level, kid(2), &numarg, 0);
            const char *s = str_get(sep);
            // A separator that brings its own semicolon goes through addsemi, so that none is
            // doubled after a block or after a statement that has one. Behind a closing brace,
            // ";\n" shrinks to the newline.
            if (*s == ';') {
                addsemi(str);
                str_cat(str, s + 1);
            }
            else
                str_scat(str, sep);
            str_free(sep);
        }
        break;
    case ONEWLINE:
        str_cat(str, "\n");
        tab(str, level);
        break;
    case OSNEWLINE:
    case OSEMICOLON:
        str_cat(str, ";\n");
        tab(str, level);
        break;
    case OCOMMENT:
    case OSCOMMENT: {
        if (type == OSCOMMENT)
            str_cat(str, ";");
        const char *text = node_text(kid(1));
        // The text is protected byte by byte. A comment has no escapes, so a byte that cannot
        // carry the bit is replaced by '?', where strings and patterns would get an octal escape.
        for (; *text && *text != '\n'; text++)
            S_catc(str, S_unprotectable(*text) ? '?' | PROTECT_BIT : *text | PROTECT_BIT);
        str_cat(str, "\n");
        tab(str, level);
        break;
    }
    case OIF: {
        str_cat(str, "if (");
        S_cat_walk(str, 1, level, kid(1), &numarg, 0);
        str_cat(str, ") ");
        S_cat_walk(str, 0, level, kid(2), &numarg, 0);
        if (len == 3) {
            int elsepart = kid(3);
            // An else part that is a block around another if is written without its braces: "els"
            // joins the "if (" of the inner node to form elsif. The checks run from the outside
            // in, so an absent else part or an empty block is not read as a node.
            if (elsepart && node_type(elsepart) == OBLOCK && node_kid(elsepart, 1) &&
                node_type(node_kid(elsepart, 1)) == OIF) {
                str_cat(str, "els");
                S_cat_walk(str, 0, level, node_kid(elsepart, 1), &numarg, 0);
            }
            else {
                str_cat(str, "else ");
                S_cat_walk(str, 0, level, elsepart, &numarg, 0);
            }
        }
        break;
    }
    case OWHILE:
        str_cat(str, "while (");
        S_cat_walk(str, 1, level, kid(1), &numarg, 0);
        str_cat(str, ") ");
        S_cat_walk(str, 0, level, kid(2), &numarg, 0);
        break;
    case ODO: {
        str_cat(str, "do ");
        StrCell *body = walk(1, level, kid(1), &numarg, 0);
        if (str_len(body) && str_get(body)[body->text_len - 1] == '\n') {
            body->text_len--;
            body->text_buf[body->text_len] = '\0';
        }
        str_scat(str, body);
        str_free(body);
        str_cat(str, " while (");
        S_cat_walk(str, 0, level, kid(2), &numarg, 0);
        str_cat(str, ");");
        break;
    }
    case OFOR: {
        int initnum, condnum;
        StrCell *init = walk(0, level, kid(1), &initnum, 0);
        StrCell *cond = walk(1, level, kid(2), &condnum, 0);
        StrCell *step = walk(0, level, kid(3), &numarg, 0);
        /* A comparison against the loop variable just set to a number is
         * not doubtful. */
        if (initnum) {
            const char *i = str_get(init);
            size_t run = 0;
            while (isalnum(static_cast<unsigned char>(i[run])) || i[run] == '$' || i[run] == '_')
                run++;
            char *c = str_get(cond);
            if (run >= 2 && strncmp(c, i, run) == 0 &&
                !(isalnum(static_cast<unsigned char>(c[run])) || c[run] == '$' || c[run] == '_')) {
                if (char *mark = strchr(c, static_cast<char>(CHECKER_MARK)))
                    *mark = ' ';
            }
        }
        str_cat(str, "for (");
        str_scat(str, init);
        str_cat(str, "; ");
        str_scat(str, cond);
        str_cat(str, "; ");
        str_scat(str, step);
        str_cat(str, ") ");
        S_cat_walk(str, 0, level, kid(4), &numarg, 0);
        str_free(init);
        str_free(cond);
        str_free(step);
        break;
    }
    case OFORIN:
        str_free(str);
        str = S_walk_forin(level, node);
        break;
    case OBREAK:
        str_cat(str, "last");
        break;
    case ONEXT:
        // Leaves through the label, so that a next inside an inner loop still goes on to the next
        // record. The label is written by S_walk_prog when saw_line_op is set.
        str_cat(str, "next line");
        break;
    case OCONTINUE:
        str_cat(str, "next");
        break;
    case OEXIT:
        /* Outside the record loop there is no loop to leave: an exit in
         * BEGIN of a program without END ends the script at once. */
        if (realexit || (in_begin_part && !node_kid(root, 4))) {
            prec = P_DEFINED;
            str_cat(str, "exit");
            if (len >= 1 && kid(1)) {
                str_cat(str, " ");
                S_cat_walk(str, 1, level, kid(1), &numarg, P_DEFINED + 1);
                exitval = 1;
            }
        }
        else {
            // The value is saved and not acted on at once, because END still has to run after the
            // loop is left. exitval makes S_walk_prog finish the main part with exit $ExitValue.
            if (len >= 1 && kid(1)) {
                str_cat(str, "$ExitValue = ");
                S_cat_walk(str, 1, level, kid(1), &numarg, P_ASSIGN);
                str_cat(str, "; ");
                exitval = 1;
            }
            str_cat(str, "last line");
            if (in_begin_part)
                begin_exit = 1;
        }
        break;
    case ORETURN:
        if (len >= 1 && kid(1)) {
            str_cat(str, "return ");
            S_cat_walk(str, 1, level, kid(1), &numarg, P_DEFINED + 1);
            if (numarg)
                subretnum = 1;
        }
        else
            str_cat(str, "return");
        break;
    default:
        /* JUNK, HUNKS, PAT, REDIR, STATES and anything unknown. */
        if (len > 5)
            Myfatal("Garbage length in walk");
        for (int i = 1; i <= len; i++)
            S_cat_walk(str, 0, level, kid(i), &numarg, 0);
        break;
    }

    // The one place where operator parentheses are decided. The cases that write a call or a
    // closed form keep prec at P_NONE and so pass any level asked for.
    if (useval && prec < minprec) {
        StrCell *wrapped = str_make("(");
        str_scat(wrapped, str);
        str_cat(wrapped, ")");
        str_free(str);
        str = wrapped;
    }
    *numericptr = numeric;
    return str;
}

/* Subscript of an element: [(i)-1] for arrays indexed by position, {k}
 * otherwise; ARGV[0] is the name the script ran as. */
static void S_cat_subscript(StrCell *str, int level, int node, const char *name)
{
    int numarg;
    // On entry str already ends with "$name". For ARGV[0] the whole text is replaced, and the
    // counter makes S_walk_prog write the line that sets $ARGV0.
    StrCell *sub = walk(1, level, node_kid(node, 2), &numarg, 0);
    if (strcmp(name, "ARGV") == 0 && strcmp(str_get(sub), "0") == 0) {
        str_set(str, "$ARGV0");
        saw_argv0++;
        str_free(sub);
        return;
    }
    if (S_truth2(name, "[]")) {
        str_cat(str, "[(");
        str_scat(str, sub);
        S_catc(str, ')' | PROTECT_BIT);
        str_cat(str, "-1]");
    }
    else {
        str_cat(str, "{");
        str_scat(str, sub);
        // The brace is protected so that addsemi and the search for a final return in
        // S_walk_userdef do not mistake it for the end of a block. Code that looks for the end of
        // a subscript, as S_walk_forin does, must strip the bit first.
        S_catc(str, '}' | PROTECT_BIT);
    }
    str_free(sub);
}

static StrCell *S_walk_str(int node)
{
    const char *text = node_text(node_kid(node, 1));
    // Single quotes are used as long as nothing in the text needs an escape. it's becomes "it's",
    // and with an '@' in it "it's a\@b", whereas a@b alone stays 'a@b'. A byte that needs an octal
    // escape also forces double quotes, since single quotes would not interpret it.
    bool dq = strchr(text, '\'') || strchr(text, '\\');
    for (const char *p = text; *p; p++)
        if (S_unprotectable(*p))
            dq = true;
    int q = dq ? '"' : '\'';
    StrCell *str = str_new(static_cast<int>(strlen(text)) * 2 + 3);
    str_set(str, "");
    S_catc(str, q | PROTECT_BIT);
    for (const char *p = text; *p; p++) {
        if (*p == '\\') {
            // These five escapes mean the same in the script and are copied as pairs. Before any
            // other character the backslash is doubled, so it stays a literal backslash, and the
            // character is handled in the next round. A backslash at the very end takes this
            // second way too.
            if (p[1] == '"' || p[1] == '$' || p[1] == '\\' || p[1] == 'n' || p[1] == 't') {
                S_catc(str, '\\' | PROTECT_BIT);
                S_catc(str, *++p | PROTECT_BIT);
            }
            else {
                S_catc(str, '\\' | PROTECT_BIT);
                S_catc(str, '\\' | PROTECT_BIT);
            }
            continue;
        }
        if (S_unprotectable(*p)) {
            S_cat_octal(str, *p);
            continue;
        }
        /* An '@' would interpolate an array inside double quotes. */
        if (dq && *p == '@')
            S_catc(str, '\\' | PROTECT_BIT);
        S_catc(str, *p | PROTECT_BIT);
    }
    S_catc(str, q | PROTECT_BIT);
    return str;
}

static StrCell *S_walk_regex(int node)
{
    const char *text = node_text(node_kid(node, 1));
    StrCell *str = str_new(static_cast<int>(strlen(text)) * 2 + 3);
    str_set(str, "");
    S_catc(str, '/' | PROTECT_BIT);
    for (const char *p = text; *p; p++) {
        // The digits are tested left to right and the test stops at the first mismatch, so it does
        // not read past the end of the text. \012 becomes [\012]: inside a class it cannot be
        // taken for a back-reference to a group. Skipping three bytes here and one in the loop
        // header passes the whole escape.
        if (p[0] == '\\' && isdigit(static_cast<unsigned char>(p[1])) &&
            isdigit(static_cast<unsigned char>(p[2])) && isdigit(static_cast<unsigned char>(p[3]))) {
            /* An octal escape becomes a one-character class. */
            S_catc(str, '[' | PROTECT_BIT);
            for (int i = 0; i < 4; i++)
                S_catc(str, p[i] | PROTECT_BIT);
            S_catc(str, ']' | PROTECT_BIT);
            p += 3;
            continue;
        }
        if (S_unprotectable(*p)) {
            S_cat_octal(str, *p);
            continue;
        }
        S_catc(str, *p | PROTECT_BIT);
    }
    S_catc(str, '/' | PROTECT_BIT);
    return str;
}

static StrCell *S_walk_split(int useval, int level, int node)
{
    int numarg;
    // As a value, the assignment sits in parentheses and yields the number of pieces, which is
    // what awk's split returns. As a statement it stands without them.
    StrCell *str = str_make(useval ? "(@" : "@");
    str_cat(str, node_text(node_kid(node, 2)));
    str_cat(str, " = split(");
    // The limit of -1 keeps empty fields at the end, as awk does. The default splitting at blanks
    // swaps it for a plain ")", so blanks at the end add no element.
    const char *close = ", -1)";
    if (node_len(node) < 3 || !node_kid(node, 3)) {
        if (const_FS)
            S_cat_sep_pattern(str, "/[%c\\n]/", const_FS);
        else if (saw_FS)
            str_cat(str, "$FS");
        else {
            S_cat_protected(str, "' '");
            close = ")";
        }
    }
    else {
        StrCell *sep = walk(1, level, node_kid(node, 3), &numarg, P_COMMA + 1);
        const char *s = str_get(sep);
        // Three bytes starting with a single quote are a one-character constant. Since split takes
        // a pattern, '|' must become /\|/ and ',' becomes /,/. A blank stays quoted, because ' '
        // is what selects splitting at runs of white space. Longer or double-quoted separators are
        // passed on as they are.
        if (sep->text_len == 3 && (s[0] & 0x7f) == '\'') {
            int c = s[1] & 0x7f;
            if (strchr(regex_meta, c))
                S_cat_sep_pattern(str, "/\\%c/", c);
            else if (c == ' ')
                S_cat_protected(str, "' '");
            else
                S_cat_sep_pattern(str, "/%c/", c);
        }
        else
            str_scat(str, sep);
        str_free(sep);
    }
    str_cat(str, ", ");
    S_cat_walk(str, 1, level, node_kid(node, 1), &numarg, P_COMMA + 1);
    str_cat(str, close);
    if (useval)
        str_cat(str, ")");
    return str;
}

// Assembles a substitution from four pieces: prefix computes the replacement when it is not
// constant, target names what is changed, pattern is the search side and with is the replacement
// side including the closing slash and flags. sub(/a/, "b", x) gives $x =~ s/a/b/. A target of $_
// is left out, as it is the default.
static StrCell *S_walk_sub(int useval, int level, int node)
{
    int numarg;
    int type = node_type(node);
    bool global = type == OGSUB;
    // b and later e count the additions that turn the text into more than a bare s///, namely a
    // target, a computed replacement or a saved pattern. If the value is used and e is not 0, the
    // whole is wrapped in parentheses.
    int b = 0;
    StrCell *target = str_make("s");
    if (node_len(node) == 3 && node_kid(node, 3)) {
        StrCell *t = walk(1, level, node_kid(node, 3), &numarg, P_MATCHOP + 1);
        if (strcmp(str_get(t), "$_") != 0) {
            str_set(target, "");
            str_scat(target, t);
            str_cat(target, " =~ s");
            b = 1;
        }
        str_free(t);
    }
    StrCell *prefix = str_make("");
    StrCell *with = str_make("");
    int e;
    int repl = node_kid(node, 2);
    if (repl && node_type(repl) == OSTR) {
        const char *text = node_text(node_kid(repl, 1));
        for (const char *p = text; *p; p++) {
            if (p[0] == '\\' && p[1] == '$') {
                /* Already escaped by the lexer. */
                S_catc(with, '\\' | PROTECT_BIT);
                S_catc(with, '$' | PROTECT_BIT);
                p++;
            }
            else if (*p == '&') {
                // awk's '&' stands for the matched text, which the script calls $&. The two bytes
                // are written directly, so the '$' does not get the backslash that a '$' from the
                // text gets below.
                S_catc(with, '$' | PROTECT_BIT);
                S_catc(with, '&' | PROTECT_BIT);
            }
            else {
                // Inside s/// a bare '$' would interpolate a variable and a bare '/' would end the
                // replacement early.
                if (*p == '$' || *p == '/')
                    S_catc(with, '\\' | PROTECT_BIT);
                S_catc(with, *p | PROTECT_BIT);
            }
        }
        str_cat(with, global ? "/g" : "/");
        e = b;
    }
    else {
        /* A computed replacement: every '&' in its value stands for the
         * matched text.  The value is split at '&' and joined with the
         * match, so run-time data is never evaluated as code. */
        str_cat(prefix, "($s_ = ");
        S_cat_walk(prefix, 1, level, repl, &numarg, 0);
        str_cat(prefix, "), ");
        // With a value of <&> and a match of ab, the split gives < and >, and joining them with
        // the match gives <ab>. The limit of -1 keeps an empty last piece, so x& still ends with
        // the match. The value sits in $s_, so its expression is evaluated once even when the
        // substitution is global.
        str_cat(with, "join($&, split('&', $s_, -1))");
        str_cat(with, global ? "/ge" : "/e");
        e = b + 1;
    }
    StrCell *pattern = walk(1, level, node_kid(node, 1), &numarg, 0);
    int ptype = node_type(node_kid(node, 1));
    StrCell *str = str_make("");
    // A pattern node brings its own slashes. A plain variable or a scalar field can be
    // interpolated between slashes as it stands. Any other expression is first evaluated into $s,
    // ahead of the prefix, and /$s/ is used as the pattern.
    if (ptype == OREGEX) {
        str_scat(str, prefix);
        str_scat(str, target);
        str_scat(str, pattern);
        str_scat(str, with);
    }
    else if ((ptype == OFLD && !split_to_array) ||
             (ptype == OVAR && node_len(node_kid(node, 1)) == 1)) {
        str_scat(str, prefix);
        str_scat(str, target);
        str_cat(str, "/");
        str_scat(str, pattern);
        str_cat(str, "/");
        str_scat(str, with);
    }
    else {
        str_cat(str, "$s = ");
        str_scat(str, pattern);
        str_cat(str, ", ");
        str_scat(str, prefix);
        str_scat(str, target);
        str_cat(str, "/$s/");
        str_scat(str, with);
        e++;
    }
    if (useval && e) {
        StrCell *wrapped = str_make("(");
        str_scat(wrapped, str);
        str_cat(wrapped, ")");
        str_free(str);
        str = wrapped;
    }
    str_free(target);
    str_free(prefix);
    str_free(with);
    str_free(pattern);
    return str;
}

static StrCell *S_walk_getline(int useval, int level, int node)
{
    int numarg;
    int len = node_len(node);
    StrCell *str = str_make(useval ? "(" : "");
    // v selects the helper function: 0 reads the main input into the record, 1 into a variable, 2
    // reads a given source into the record, 3 into a variable. It equals the child count, except
    // that a source without a target has three children and becomes 2. The bit set in saw_getline
    // makes S_getline_functions write that helper.
    int v = len;
    if (len == 0)
        str_cat(str, "$_");
    else {
        StrCell *t = walk(1, level, node_kid(node, 1), &numarg, 0);
        if (str_len(t))
            str_scat(str, t);
        else
            str_cat(str, "$_");
        str_free(t);
        if (len == 3 && !node_kid(node, 1))
            v = 2;
    }
    StrCell *arg = str_make("");
    if (len == 3) {
        bool pipe = strcmp(node_text(node_kid(node, 2)), "|") == 0;
        StrCell *src = walk(1, level, node_kid(node, 3), &numarg, 0);
        if (!do_fancy_opens) {
            // Without run-time opens the handle name and the open line are made during
            // translation, which requires a constant. Anything else ends the run.
            if (!S_is_quoted(src))
                Myfatal("Internal error: OGETLINE %s", str_get(src));
            StrCell *handle = S_handle_name(src);
            S_add_open(handle, src, "", true, pipe);
            do_opens = 1;
            str_cat(arg, "'");
            str_scat(arg, handle);
            str_cat(arg, "'");
            str_free(handle);
        }
        else
            str_scat(arg, src);
        // The second argument ends up in $pipe of Pick, which then reads from a command. The
        // helper used without run-time opens takes just the first argument and ignores it.
        if (pipe)
            str_cat(arg, ", '|'");
        str_free(src);
    }
    S_catf(str, " = &Getline%d(", v);
    str_scat(str, arg);
    str_cat(str, ")");
    // The comma expression makes the value the success flag and not the line read, so that a loop
    // over getline stops at the end of input and not at a line that happens to look false.
    if (useval)
        str_cat(str, ",$getline_ok)");
    saw_getline |= 1 << v;
    str_free(arg);
    return str;
}

static StrCell *S_walk_print(int level, int node)
{
    int numarg;
    int len = node_len(node);
    StrCell *str = str_make("");
    const char *prefix = "";
    const char *suffix = "";
    StrCell *handle = str_make("");
    if (len == 3) {
        StrCell *redir = walk(0, level, node_kid(node, 2), &numarg, 0);
        StrCell *dest = walk(1, level, node_kid(node, 3), &numarg, 0);
        // The file is chosen at run time: Pick opens it on first use and leaves its handle in $fh,
        // and the print follows behind && so that it is skipped when the open fails.
        if (do_fancy_opens) {
            str_cat(str, "&Pick('");
            str_scat(str, redir);
            str_cat(str, "', ");
            str_scat(str, dest);
            str_cat(str, ") &&\n");
            tab(str, level + 1);
            str_set(handle, "$fh");
            prefix = "(";
            suffix = ")";
        }
        else {
            if (!S_is_quoted(dest))
                Myfatal("Internal error: OPRINT");
            StrCell *name = S_handle_name(dest);
            S_add_open(name, dest, str_get(redir), false, false);
            str_sset(handle, name);
            str_free(name);
        }
        str_free(redir);
        str_free(dest);
    }
    str_cat(str, prefix);
    str_cat(str, node_type(node) == OPRINT ? "print" : "printf");
    if ((len == 3 || do_fancy_opens) && str_len(handle)) {
        str_cat(str, " ");
        str_scat(str, handle);
    }
    StrCell *args = walk(1, level, node_kid(node, 1), &numarg, 0);
    // A bare print after a field was assigned must show the changed fields. With the fields in an
    // array one joined value is written, with scalars the list of them; if there are none, the
    // text stays empty and $_ is printed below.
    if (!str_len(args) && lval_field)
        S_cat_rebuilt_record(args, split_to_array ? nullptr : ", ");
    if (str_len(args)) {
        str_cat(str, " ");
        // print (a) . b would be read as print called with just the parenthesised part. An extra
        // pair around the whole list prevents this. With a handle in front the list no longer
        // follows the word print directly, so nothing is added.
        if (!str_len(handle) && S_first_byte(args) == '(') {
            str_cat(str, "(");
            str_scat(str, args);
            str_cat(str, ")");
        }
        else
            str_scat(str, args);
    }
    else
        str_cat(str, " $_");
    str_cat(str, suffix);
    str_free(args);
    str_free(handle);
    return str;
}

static StrCell *S_walk_forin(int level, int node)
{
    int numarg;
    // The loop head is generated as an ordinary element and then taken apart as text: $count{$w}
    // yields the array count and the key $w, giving foreach $w (keys %count). A change to what
    // S_cat_subscript writes therefore affects this parsing as well.
    StrCell *head = walk(0, level, node_kid(node, 1), &numarg, 0);
    const char *text = str_get(head);
    const char *dollar = strchr(text, '$');
    if (!dollar)
        Myfatal("Illegal for loop: %s", text);
    const char *open = dollar;
    // The curly form is tried first and the square one after it. The mask makes protected brackets
    // match too.
    while (*open && (*open & 0x7f) != '{')
        open++;
    if (!*open) {
        open = dollar;
        while (*open && (*open & 0x7f) != '[')
            open++;
    }
    if (!*open)
        Myfatal("Illegal for loop: %s", dollar);
    const char *close = open + 1;
    while (*close && (*close & 0x7f) != '}' && (*close & 0x7f) != ']')
        close++;
    StrCell *array = str_new(0);
    str_nset(array, dollar + 1, static_cast<int>(open - dollar - 1));
    StrCell *key = str_new(0);
    str_nset(key, open + 1, static_cast<int>(close - open - 1));
    StrCell *str = str_make("");
    if (S_truth2(str_get(array), "[]")) {
        /* The key text is "(k)-1"; the loop variable takes the awk
         * subscripts 1 .. n, which the element form turns back into
         * positions. */
        char *k = str_get(key);
        // For $a[($i)-1] the key text is ($i)-1; it is cut at the first ')' and its leading
        // parenthesis skipped, which leaves $i. With three elements $#a is 2 and the loop runs
        // over 1 .. 3.
        char *end = k;
        while (*end && (*end & 0x7f) != ')')
            end++;
        *end = '\0';
        S_catf(str, "foreach %s (1 .. $#%s + 1) ", k[0] == '(' ? k + 1 : k, str_get(array));
    }
    else
        S_catf(str, "foreach %s (keys %%%s) ", str_get(key), str_get(array));
    S_cat_walk(str, 0, level, node_kid(node, 2), &numarg, 0);
    str_free(head);
    str_free(array);
    str_free(key);
    return str;
}

// The finished function goes to subs and the caller gets an empty string, so the definition leaves
// no trace at its place in the main text. S_walk_prog appends subs behind the main code.
static StrCell *S_walk_userdef(int level, int node)
{
    int numarg;
    subretnum = 0;
    const char *name = node_text(node_kid(node, 1));
    StrCell *params = walk(1, level - 1, node_kid(node, 2), &numarg, 0);
    StrCell *body = walk(0, level, node_kid(node, 5), &numarg, 0);
    if (numarg)
        subretnum = 1;
    /* The value of the last statement is the function's value, so a final
     * return can go. */
    char *b = str_get(body);
    char *last = nullptr;
    // Finds the last return. Strings and comments have the high bit set on their bytes, so the
    // word inside them does not match.
    for (char *p = b; (p = strstr(p, "return ")); p++)
        last = p;
    if (last) {
        // Exactly one ';' or '}' after the last return means that nothing but its own semicolon
        // follows. In { return 1; } inside an if there are two, and the return must stay.
        // Protected subscript braces are not counted.
        int ends = 0;
        for (char *p = last + 7; *p; p++)
            if (*p == ';' || *p == '}')
                ends++;
        if (ends == 1) {
            // The two ranges overlap, hence memmove, and the + 1 carries the terminator along. 7
            // is the length of "return " and has to be taken off text_len as well.
            memmove(last, last + 7, strlen(last + 7) + 1);
            body->text_len -= 7;
        }
    }
    StrCell *fn = str_make("\n");
    tab(fn, level - 1);
    str_cat(fn, "sub ");
    str_cat(fn, name);
    str_cat(fn, " {\n");
    tab(fn, level);
    if (str_len(params)) {
        // The script passes its arguments in @_; local copies give the parameters awk's by-value
        // behaviour and restore the previous values on return.
        str_cat(fn, "local(");
        str_scat(fn, params);
        str_cat(fn, ") = @_;");
    }
    S_cat_walk(fn, 0, level, node_kid(node, 3), &numarg, 0);
    fixtab(fn, level);
    S_cat_walk(fn, 0, level, node_kid(node, 4), &numarg, 0);
    fixtab(fn, level);
    str_scat(fn, body);
    fixtab(fn, level - 1);
    str_cat(fn, "}\n");
    tab(fn, level - 1);
    str_scat(subs, fn);
    str_free(fn);
    str_free(params);
    str_free(body);
    StrCell *key = str_make(name);
    str_cat(key, "(");
    hstore(symtab, str_get(key), str_make(subretnum ? "1" : ""));
    str_free(key);
    return str_make("");
}

// Writes just those helpers whose bit is set in saw_getline. It depends on do_chop, do_split and
// saw_FNR in their final state, so S_walk_prog calls it after the rest has been generated.
static void S_getline_functions(StrCell *str)
{
    for (int v = 0; v < 4; v++) {
        if (!(saw_getline & (1 << v)))
            continue;
        S_catf(str, "\nsub Getline%d {\n", v);
        if (v >= 2)
            str_cat(str, do_fancy_opens ? "    &Pick('',@_);\n" : "    ($fh) = @_;\n");
        else if (saw_FNR)
            str_cat(str, "    $FNRbase = $. if eof;\n");
        // The odd versions fill a variable. The line passes through a local $_, so the current
        // record is untouched, and the closing "$_;" hands the line back as the function's value.
        if (v == 1 || v == 3)
            str_cat(str, "    local($_);\n");
        // The result is compared with the empty string and not tested for truth: at the end of
        // input the value is undefined and equals '', while a last line of "0" without a line end
        // still counts as read.
        if (v >= 2)
            str_cat(str, "    if ($getline_ok = (($_ = <$fh>) ne ''))");
        else
            str_cat(str, "    if ($getline_ok = (($_ = <>) ne ''))");
        str_cat(str, " {\n");
        tab(str, 2);
        bool wrote = false;
        /* A line read into a variable never keeps its line end, whatever
         * the main loop does with its records. */
        if (do_chop || v == 1 || v == 3) {
            str_cat(str, "chomp;\t# strip record separator\n");
            tab(str, 2);
            wrote = true;
        }
        // A new record needs its fields loaded again. The versions that read into a variable leave
        // the fields as they were.
        if ((v == 0 || v == 2) && do_split) {
            emit_split(str, 2);
            wrote = true;
        }
        if (!wrote)
            str_cat(str, ";\n");
        fixtab(str, 1);
        str_cat(str, "}\n    $_;\n}\n");
    }
    // Pick uses the name itself as the handle and counts it in %opened, so a second use returns
    // true without opening again. An empty mode means reading and becomes '-|' with the pipe
    // argument or '<' without it; '|' becomes '|-', and the output modes are passed on unchanged.
    if (do_fancy_opens)
        /* The mode is always explicit: a name such as "|cmd" or ">x" read
         * from the data stays a file name, and only the redirections that
         * awk defines as commands run one. */
        str_cat(str,
                "\nsub Pick {\n"
                "    local($mode,$name,$pipe) = @_;\n"
                "    $fh = $name;\n"
                "    return 1 if $opened{$name}++;\n"
                "    $mode = $pipe ? '-|' : '<' if $mode eq '';\n"
                "    $mode = '|-' if $mode eq '|';\n"
                "    open($name, $mode, $name);\n"
                "}\n");
}

// Builds the whole script. The settings at the top depend on flags raised while the later parts
// are generated, so BEGIN, the record loop and END are first written to strings of their own and
// then joined: leading text, settings, BEGIN, loop, END, exit, functions, getline helpers.
static StrCell *S_walk_prog(int level, int node)
{
    int numarg;
    /* Field names of the -n switch. */
    if (namelist) {
        const char *s = namelist;
        // A name starts with a letter and goes on with letters, digits and underscores; whatever
        // stands before the next letter separates names. "id,name" gives fields 1 and 2. A list
        // that starts with something other than a letter gives no names.
        while (isalpha(static_cast<unsigned char>(*s)) && arymax < NAMEARY_MAX) {
            const char *start = s;
            while (isalnum(static_cast<unsigned char>(*s)) || *s == '_')
                s++;
            size_t n = static_cast<size_t>(s - start);
            char *name = static_cast<char *>(safemalloc(n + 1));
            memcpy(name, start, n);
            name[n] = '\0';
            nameary[++arymax] = name;
            while (*s && !isalpha(static_cast<unsigned char>(*s)))
                s++;
        }
        // The split must cover each named field, even one the rules do not mention.
        if (maxfld < arymax)
            maxfld = arymax;
    }
    opens = str_make("");
    subs = str_make("");
    StrCell *str = walk(0, level, node_kid(node, 1), &numarg, 0);

    // Settled before BEGIN and the rules are generated, because field references, sub and the
    // rebuilt record take a different form depending on this flag.
    if (do_split && need_entire && !absmaxfld)
        split_to_array = 1;
    if (fswitch && !const_FS)
        const_FS = fswitch;
    // No single constant holds once FS is set more than once. With const_FS at 0, emit_split and
    // S_walk_split turn to the run-time $FS if the program mentions FS.
    if (saw_FS > 1 || saw_RS)
        const_FS = 0;
    // The output separator is added by each print, so a record printed whole must not bring its
    // own line end along.
    if (saw_ORS && need_entire)
        do_chop = 1;

    /* The parts are generated in program order before the settings that
     * depend on what they use are written in front of them. */
    in_begin_part = 1;
    StrCell *begin = node_kid(node, 2) ? walk(0, level, node_kid(node, 2), &numarg, 0) : nullptr;
    in_begin_part = 0;
    StrCell *hunks = walk(0, level + 1, node_kid(node, 3), &numarg, 0);
    StrCell *loop = str_make("");
    // Without rules there is no loop. For old awk an empty loop is written in its place, so the
    // input is still read to its end.
    if (str_len(hunks)) {
        if (saw_line_op)
            str_cat(loop, "line: ");
        str_cat(loop, "while (<>) {\n");
        tab(loop, level + 1);
        // The run-time $FS has no newline in it, unlike the class built for a constant separator,
        // so without chomp the line end would stay on the last field.
        if (saw_FS && !const_FS)
            do_chop = 1;
        if (do_chop) {
            str_cat(loop, "chomp;\t# strip record separator\n");
            tab(loop, level + 1);
        }
        if (do_split)
            emit_split(loop, level + 1);
        str_scat(loop, hunks);
        fixtab(loop, level);
        str_cat(loop, "}\n");
        // The continue block also runs after "next line", so the base is moved at the end of each
        // file even when a rule skips the rest of the loop body.
        if (saw_FNR)
            str_cat(loop, "continue {\n    $FNRbase = $. if eof;\n}\n");
    }
    else if (old_awk)
        str_cat(loop, "while (<>) { }\t\t# (no line actions)\n");
    StrCell *end = nullptr;
    if (node_kid(node, 4)) {
        // From here on exit is written as a real exit, since END comes after the loop and has none
        // to leave. Setting it earlier would make an exit in the rules skip END.
        realexit = 1;
        end = walk(0, level, node_kid(node, 4), &numarg, 0);
    }

    if (fswitch) {
        str_cat(str, "$FS = '");
        // $FS is used as a pattern, so a metacharacter needs a backslash: -F with '|' gives $FS =
        // '\|'.
        if (strchr(regex_meta, fswitch))
            str_cat(str, "\\");
        S_catc(str, fswitch);
        str_cat(str, "';\t\t# field separator from -F switch\n");
    }
    else if (saw_FS && !const_FS)
        str_cat(str, "$FS = ' ';\t\t# set field separator\n");
    if (saw_OFS)
        str_cat(str, "$, = ' ';\t\t# set output field separator\n");
    if (saw_ORS)
        str_cat(str, "$\\ = \"\\n\";\t\t# set output record separator\n");
    if (saw_argv0)
        str_cat(str, "$ARGV0 = $0;\t\t# remember what we ran as\n");
    /* A blank line sets settings apart from the code when there are any. */
    if (str_len(str) > SETTINGS_MIN_LEN)
        str_cat(str, "\n");
    if (begin_exit)
        str_cat(str, "line: {\n");
    if (begin) {
        str_scat(str, begin);
        str_cat(str, "\n\n");
        str_free(begin);
    }
    str_scat(str, loop);
    if (begin_exit)
        str_cat(str, "}\n");
    if (end) {
        str_cat(str, "\n");
        tab(str, level);
        str_scat(str, end);
        str_cat(str, "\n");
        str_free(end);
    }
    // Reached after END, when some exit with a value was generated. The functions that follow are
    // definitions and do not have to be reached to take effect.
    if (exitval)
        str_cat(str, "exit $ExitValue;\n");
    if (str_len(subs)) {
        str_cat(str, "\n");
        str_scat(str, subs);
    }
    S_getline_functions(str);
    str_free(hunks);
    str_free(loop);
    return str;
}
