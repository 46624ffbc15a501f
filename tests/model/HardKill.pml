/*
 * The Hard Kill protocol as the helper runs it: engage, lift, the re-apply at start, the
 * uninstall and LAN isolation, asked for by two accounts, with the helper killed between any
 * two steps and the Mac rebooted (pf forgets every reference) at any crash.
 *
 * One process stands for the helper: every request runs its whole body under the pf lock, so
 * requests never interleave, except the uninstall, which takes the lock three times and lets
 * another connection's request in between (interleave). Status queries change nothing and are
 * left out; what they would read is asserted directly.
 *
 * A step is one tool run that changes pf or one record written or removed: each is preceded by
 * CP, where the helper may be killed. Reads are folded into the step that uses them: a crash
 * between two reads leaves the same machine as a crash before the next change. Each step's
 * comment names the function it stands for, and the heading above it (or the inline's own
 * comment) the file: a change of order in the code shows here as a change of order.
 *
 * Records: every record is written with platform::fs::writeAtomic (temporary file, fsync,
 * rename) or removed with one unlink, so each write is one step and a record is never torn; a
 * record the code wrote in two steps would be two steps here, with a crash point between.
 *
 * What it checks, beside the marker and the blackout the user was last told of:
 *  (a) a lift by anyone but the owner never removes a standing blackout;
 *  (b) once no blackout stands and no request is in flight, the isolation in force is the
 *      user's last accepted choice, across restarts of the helper within a boot;
 *  (c) no reference of ours is held then, and no token from before a boot is ever handed to
 *      pfctl -X (pf numbers its references afresh at boot: another program's may carry it);
 *  (d) a record claims only what is loaded, and what of ours is loaded is recorded;
 *  and the isolation's pass rules never stand beside blackout rules.
 *
 * Mutants: each MUT_ switch removes or weakens one step of the code (see the step); the check
 * script runs spin on each and fails unless every one is caught.
 *
 * Run by tests/model/check (scripts/test --model).
 */

/* ---- bounds (tests/model/check may override with -D) ---- */
#ifndef MAXREQ
#define MAXREQ 4 /* client requests in one run, the final lift not counted */
#endif
#ifndef MAXCRASH
#define MAXCRASH 2 /* helper killed */
#endif
#ifndef MAXREBOOT
#define MAXREBOOT 1 /* of those crashes, how many are reboots */
#endif
#ifndef MAXFAULT
#define MAXFAULT 1 /* an engage proof that fails (a probe gets out, the state flush fails), a
                    * state directory that cannot be written, or a LAN isolation load refused */
#endif

#ifndef MAXFLUSHFAULT
#define MAXFLUSHFAULT 1 /* an engage's rollback that cannot empty the anchor */
#endif

/* main ruleset: Apple's stock one, the isolation take-over ruleset, the isolation-suspended one */
#define STOCK 0
#define ISO 1
#define SUSP 2
#define NONE 0 /* no main ruleset record */
/* pfctl -sr of the suspended ruleset lists like stock (its only difference is comments) */
#define dumpOf(m) (m == ISO -> 1 : 0)
/* held-back LAN isolation request (src/pf/LANIsolationRequest.cpp) */
#define P_NONE 0
#define P_ON 1
#define P_OFF 2

/* ---- pf (sim/pf/PfModel.cpp) ---- */
bool anchor;         /* the catch-all is loaded in com.apple/999.<productIdentifier> */
bool plainOn;        /* pfctl -e */
byte refs;           /* enable references pf holds, one bit per token */
byte mainRs = STOCK; /* the live main ruleset */
#define enabled (plainOn || refs != 0)
#define cutStands (anchor && enabled)
/* nothing passes ahead of the anchor: the isolation's quick passes would */
#define completeCut (cutStands && mainRs != ISO)

/* ---- disk (src/pf/StatePaths.h) ---- */
byte prim;      /* hardkill.pf-token in the state directory */
byte emer;      /* /var/run/<id>.hardkill.pf-token, emptied by a reboot */
bool primStale; /* the primary file was written before this boot */
#define recorded (prim | emer)
bool flag;      /* hardkill.engaged, the reboot marker */
byte owner;     /* hardkill.owner: 0 none, else the uid (1 or 2) */
byte recShape;  /* hardkill.main-ruleset: NONE, ISO or SUSP */
byte recDump;   /* its dump, as dumpOf */
bool recStale;  /* written before this boot */
byte note;      /* hardkill.main-ruleset-loading: NONE, or the shape of a load under way */
bool noteStale;
byte reqFile;   /* hardkill.lan-isolation-request: P_NONE, P_ON or P_OFF */
bool reqStale;
bool enNote;    /* /var/run/<id>.hardkill.pf-enabling: a pfctl -E under way, emptied by a reboot */
byte enBefore;  /* the references pf listed when it was written */

/* ---- the helper's memory, lost at a crash (src/pf/HardKillRecords.cpp, LANIsolationRequest.cpp) ---- */
bool engaged; /* hardKillEngaged */
bool claimed; /* uninstallClaimed */
byte pending; /* the held-back LAN isolation request */

/* ---- the checker's own ---- */
byte nextTok = 1; /* the next reference pf hands out */
byte inflight;    /* taken by pfctl -E, not yet recorded */
byte orphans;     /* references a crash left in that window (see always) */
bool wanted;      /* the blackout the user was last told stands (engage true, lift accepted) */
bool hkBusy;      /* an engage, lift or uninstall is under way ... */
bool hkTarget;    /* ... and the marker it moves towards */
byte crashes;
byte faults;
byte flushFaults;
bool down;        /* the last engage or re-apply failed, said so, and took its cut down */
byte reboots;
byte reqs;
bool noCrash;     /* the final checks run without crashes */
bool removing;    /* the uninstall has begun deleting the helper */
bool liftProven;  /* the reply of the last lift */
bool isoWanted;   /* (b): the user's last accepted LAN isolation choice */
bool lanBusy;     /* a LAN isolation request is under way ... */
bool isoFree;     /* ... or a crash cut one short: either outcome is the user's now */
byte preBoot;     /* (c): tokens recorded when the Mac last rebooted */
byte foreign;     /* another program's reference, numbered like one of our pre-boot tokens */
bool backlog;     /* the last hand-back left tokens for the next lift, and said so */
bool stuck;       /* an engage's rollback left its blackout rules loaded, and said so */
byte cutBy;       /* (a): the account whose engage the standing cut is, 0 none: set where a
                   * cut is taken afresh, never where the owner record is rewritten */

/*
 * Every pf reference the helper took is recorded on disk or was handed back. pfctl -E names the
 * token only once pf holds the reference, so a crash before persistTokenImmediately leaves it
 * unrecorded (orphans): the note written before the enable names every reference pf held then,
 * and the next start hands back what pf holds beyond it and the records. An orphan without
 * that note is a reference nothing will ever give back.
 */
inline always() {
	assert((refs & ~recorded & ~inflight & ~foreign & ~(enNote -> orphans : 0)) == 0)
}

#define CP \
	always(); \
	if \
	:: !noCrash && crashes < MAXCRASH -> goto crash \
	:: true -> skip \
	fi

/* ---- pf reads (src/pf/RulesetAnalysis.cpp) ---- */

/* src/pf/MainRulesetRecord.cpp: mainRulesetPlan(liveReadable, liveDump) */
#define PLAN_LEAVE 0
#define PLAN_SUSPEND 1
#define PLAN_ALREADY 2
#define PLAN_REPLACED 3
inline mainRulesetPlan(plan) {
	if
	:: recShape == NONE -> plan = PLAN_LEAVE
	:: recShape != NONE && recDump == dumpOf(mainRs) ->
		plan = (recShape == ISO -> PLAN_SUSPEND : PLAN_ALREADY)
	:: recShape != NONE && recDump != dumpOf(mainRs) -> plan = PLAN_REPLACED
	fi
}

/* src/pf/MainRulesetRecord.cpp: isolationToRestore */
#define isolationToRestore (recShape == SUSP && recDump == dumpOf(mainRs))

/* ---- tokens (src/pf/TokenStore.cpp) ---- */

/* writeTokens: an empty list removes the file */
inline writePrim(v) {
	prim = v;
	primStale = false
}

/* persistTokenImmediately(token): the primary store, or the emergency store when the state
 * directory cannot be written (one of the faults) */
inline persistTokenImmediately(t) {
	if
#ifdef MUT_TOKEN_NOT_RECORDED
	:: false ->
#else
	:: (recorded & t) == 0 ->
#endif
		CP; /* platform::fs::writeAtomic of the primary store */
		if
		:: writePrim(prim | t)
		:: faults < MAXFAULT ->
			faults++;
			CP; /* the primary store failed: platform::fs::writeAtomic of the emergency one */
			emer = emer | t
		fi
	:: else -> skip
	fi;
	inflight = 0
}

/* pfctlReleaseToken / the "-X" of releaseHeldTokens: pf refuses a reference it does not hold */
inline pfctlX(t, ok) {
	CP; /* pfctl -X token */
	assert((t & preBoot) == 0); /* (c) */
	ok = ((refs & t) != 0);
	refs = refs & ~t
}

/* rollbackOwnReference(token) */
inline rollbackOwnReference(t) {
	pfctlX(t, ok);
	if
	:: ok && (prim & t) != 0 -> CP; writePrim(prim & ~t)
	:: else -> skip
	fi;
	if
	:: ok && (emer & t) != 0 -> CP; emer = emer & ~t
	:: else -> skip
	fi
}

#define R_NOTHING 0
#define R_RELEASED 1
#define R_FAILED 2

/* releaseHeldTokens(except): the first two recorded (primary first, then emergency, each in
 * file order) are handed back; a refused one is kept unless its store predates this boot or
 * pf does not list it */
inline releaseHeldTokens(exc, result) {
	d_step {
		attP = 0; attE = 0; rest = 0; n = 0; b = 1;
		do
		:: b == nextTok -> break /* every token is a bit below the next one */
		:: else ->
			if
			:: (prim & b) != 0 && (exc & b) == 0 ->
				if
				:: n < 2 -> attP = attP | b; n++
				:: else -> rest = rest | b
				fi
			:: else -> skip
			fi;
			b = b << 1
		od;
		b = 1;
		do
		:: b == nextTok -> break /* every token is a bit below the next one */
		:: else ->
			if
			:: (emer & b) != 0 && (prim & b) == 0 && (exc & b) == 0 ->
				if
				:: n < 2 -> attE = attE | b; n++
				:: else -> rest = rest | b
				fi
			:: else -> skip
			fi;
			b = b << 1
		od;
		failed = 0;
		b = 1
	}
	if
	:: (attP | attE) == 0 -> result = R_NOTHING
	:: else ->
		/* pfctl -X, one per attempted token, in order */
		do
		:: b == nextTok -> break /* every token is a bit below the next one */
		:: else ->
			if
			:: (attP & b) != 0 -> pfctlX(b, ok); failed = failed | (ok -> 0 : b)
			:: else -> skip
			fi;
			b = b << 1
		od;
		b = 1;
		do
		:: b == nextTok -> break /* every token is a bit below the next one */
		:: else ->
			if
			:: (attE & b) != 0 -> pfctlX(b, ok); failed = failed | (ok -> 0 : b)
			:: else -> skip
			fi;
			b = b << 1
		od;
		/* HardKillState::keepAfterFailedRelease: the emergency store never predates the boot
		 * (a reboot empties /var/run) */
		keep = failed & ~(primStale -> attP : 0);
		/* pfctl -s References: a refused token that pf does not list is forgotten */
		keep = keep & refs;
		keep = rest | keep;
		/* the rewrite of each store that changed: toRecord = stillHeld + the exception */
		if
		:: (prim & (keep | exc)) != prim -> CP; writePrim(prim & (keep | exc))
		:: else -> skip
		fi;
		if
		:: (emer & ((keep | exc) & ~prim)) != emer -> CP; emer = emer & ((keep | exc) & ~prim)
		:: else -> skip
		fi;
		result = (keep != 0 -> R_FAILED : R_RELEASED)
	fi;
	backlog = (result == R_FAILED)
}

/* ---- records (src/pf/HardKillRecords.cpp) ---- */

/* withdrawHardKillOwnerUnlessCutStands */
inline withdrawHardKillOwnerUnlessCutStands() {
	if
	:: cutStands -> skip
	:: else -> CP; owner = 0 /* clearHardKillOwner */
	fi
}

/* ---- main ruleset (src/pf/MainRulesetRecord.cpp) ---- */

/* loadOwnMainRuleset(ruleset, shape, params) */
inline loadOwnMainRuleset(shape) {
#ifndef MUT_NO_LOAD_NOTE
	CP; /* noteLoadUnderWay */
	note = shape;
	noteStale = false;
#endif
	CP; /* pfctlLoad: pfctl -f - */
	mainRs = shape;
	CP; /* pfctl -sr, then platform::fs::writeAtomic of hardkill.main-ruleset */
	recShape = shape;
	recDump = dumpOf(mainRs);
	recStale = false;
	if
	:: note != NONE -> CP; note = NONE /* the note removed */
	:: else -> skip
	fi
}

/* pfctlLoadEnableAndFlush(ruleset, params) */
inline pfctlLoadEnableAndFlush() {
	loadOwnMainRuleset(ISO);
	CP; /* pfctlEnable: pfctl -e */
	plainOn = true
	/* pfctlFlushStates changes nothing modelled */
}

/* restoreSuspendedIsolation(params) */
inline restoreSuspendedIsolation() {
	if
	:: !anchor -> pfctlLoadEnableAndFlush()
	:: else -> skip
	fi
}

/* ---- engage and lift (src/pf/HardKill.cpp) ---- */

/* engageViaAnchor(plan); err: the engage failed and was rolled back */
inline engageViaAnchor(plan, err) {
#ifndef MUT_NO_ENABLE_NOTE
	CP; /* noteEnableUnderWay: pfctl -s References, then the note written */
	enNote = true;
	enBefore = refs;
#endif
	CP; /* pfctlEnableWithToken: pfctl -E */
	assert(nextTok < 128); /* the bounds hand out at most seven references */
	tok = nextTok;
	nextTok = nextTok << 1;
	refs = refs | tok;
	inflight = tok;
	persistTokenImmediately(tok);
	CP; /* clearEnableNote */
	enNote = false;
	suspended = false;
	if
#ifdef MUT_ENGAGE_OVER_ISOLATION
	:: false ->
#else
	:: plan == PLAN_SUSPEND && recShape != NONE ->
#endif
		loadOwnMainRuleset(SUSP);
		suspended = true
	:: else -> skip
	fi;
	releaseHeldTokens(tok, res);
	CP; /* pfctlLoadAnchor: pfctl -a ... -f - */
	anchor = true;
	CP; /* pfctlFlushStates, then engageIsProven (src/pf/BlackoutVerification.cpp): the rules,
	     * pfctl -s info and the three probes, blocked by any loaded and enforced cut */
	if
	:: cutStands && !(faults < MAXFAULT) -> err = false
	:: cutStands && faults < MAXFAULT -> err = false
	:: cutStands && faults < MAXFAULT -> faults++; err = true
	:: !cutStands -> err = true
	fi;
	if
	:: !err -> down = false
	:: else ->
		/* the rollback */
		CP; /* pfctlFlushAnchor */
		if
		:: anchor = false
		:: flushFaults < MAXFLUSHFAULT ->
			flushFaults++;
			stuck = true /* the anchor could not be emptied: the reply and the log say so */
		fi;
		if
		:: suspended -> restoreSuspendedIsolation()
		:: else -> skip
		fi;
#ifndef MUT_NO_ROLLBACK_TOKEN
		rollbackOwnReference(tok);
#endif
		down = true
	fi
}

/* liftViaAnchor */
inline liftViaAnchor() {
	CP; /* pfctlFlushAnchor */
	anchor = false;
	releaseHeldTokens(0, res)
}

/* src/pf/SetHardKill.cpp: hardKillLocked(true) for account u */
inline engage(u) {
	hkBusy = true;
	hkTarget = true;
	if
	:: claimed -> skip /* "Hard Kill engage REFUSED — an uninstall is in flight" */
	:: else ->
		cutStood = cutStands; /* blackoutStanding */
		if
		:: !cutStood -> CP; owner = u; /* recordHardKillOwner(peerUID) */
			cutBy = u
#ifdef MUT_OWNER_REWRITTEN_BY_ENGAGE
		:: else -> CP; owner = u
#else
		:: else -> skip
#endif
		fi;
		mainRulesetPlan(plan); /* pfctl -sr */
		/* HardKillProof::bypassReason: against the suspended ruleset when the isolation is to
		 * be suspended, else against the live one */
		if
#ifdef MUT_ENGAGE_OVER_ISOLATION
		:: false ->
#else
		:: plan != PLAN_SUSPEND && mainRs == ISO ->
#endif
			if
			:: !cutStood -> withdrawHardKillOwnerUnlessCutStands()
			:: else -> skip
			fi
		:: else ->
			engageViaAnchor(plan, err);
			if
			:: err ->
				if
				:: !cutStood -> withdrawHardKillOwnerUnlessCutStands()
				:: else -> skip
				fi
			:: else ->
				engaged = true;
#ifndef MUT_OWNERLESS_CUT_KEPT
				if
				:: cutStood && owner == 0 -> CP; owner = u /* recordHardKillOwner: none on record */
				:: else -> skip
				fi;
#endif
				CP; /* writeHardKillFlag */
				flag = true;
				CP; /* reply (true): "engaged" only over a standing, proven, complete cut held
				     * by a recorded reference of ours */
				assert(completeCut && (refs & recorded) != 0);
				wanted = true;
				/* a cut no account held is now the one told it is engaged */
				cutBy = (cutBy == 0 -> u : cutBy)
			fi
		fi
	fi;
	CP; /* the reply */
	hkBusy = false
}

/* ---- the held-back LAN isolation request (src/pf/LANIsolationRequest.cpp) ---- */

/* holdBackLANIsolationRequest(request) */
inline holdBack(r) {
	pending = r;
#ifndef MUT_REQUEST_NOT_ON_DISK
	CP; /* platform::fs::writeAtomic of hardkill.lan-isolation-request */
	reqFile = r;
	reqStale = false
#endif
}

/* forgetLANIsolationRequest */
inline forgetRequest() {
	pending = P_NONE;
	if
	:: reqFile != P_NONE -> CP; reqFile = P_NONE /* its unlink */
	:: else -> skip
	fi
}

/* carryOutHeldBackDisengage: the helper's own ruleset, still live as recorded, gives way to
 * stock; a replaced one is left alone and only the record goes */
inline carryOutHeldBackDisengage() {
	if
	:: recShape != NONE && recDump == dumpOf(mainRs) ->
		CP; /* pfctl -sr, then pfctlLoad: pfctl -f /etc/pf.conf */
		mainRs = STOCK;
		CP; /* clearMainRulesetRecord */
		recShape = NONE
	:: recShape != NONE && recDump != dumpOf(mainRs) ->
		CP; /* pfctl -sr, then clearMainRulesetRecord */
		recShape = NONE
	:: recShape == NONE -> skip
	fi
}

/* settleLANIsolationAfterBlackout: the held-back request, else the suspended isolation */
inline settleLANIsolation() {
	if
	:: pending == P_OFF ->
#ifndef MUT_LIFT_KEEPS_DISENGAGED_RECORD
		carryOutHeldBackDisengage();
#endif
		forgetRequest()
	:: else ->
		/* isolationToPutBackAfterLift */
		iso = (pending == P_ON || isolationToRestore);
		if
		:: iso -> pfctlLoadEnableAndFlush()
		:: else -> skip
		fi;
		forgetRequest()
	fi
}

/* src/pf/SetHardKill.cpp: hardKillLocked(false) for account u */
inline lift(u) {
	hkBusy = true;
	hkTarget = false;
	liftProven = false;
	standingBefore = (cutStands && flag);
	ownerBefore = owner;
	if
	:: !flag && !anchor && recorded == 0 ->
		engaged = false; /* nothing to lift */
		liftProven = true
	:: else ->
		if
#ifdef MUT_NO_OWNER_CHECK
		:: false -> skip
#else
		:: owner != 0 && owner != u -> skip /* "Hard Kill lift REFUSED" */
#endif
		:: else ->
			/* (a) held to the account that engaged the cut, whatever the owner record says */
			assert(!(standingBefore && cutBy != 0 && cutBy != u));
			CP; /* clearHardKillFlag */
			flag = false;
			wanted = false;
			engaged = false;
			CP; /* clearHardKillOwner */
			owner = 0;
			cutBy = 0;
			liftViaAnchor();
			settleLANIsolation();
			/* disengageIsProven (src/pf/BlackoutVerification.cpp) */
			liftProven = (!flag && !anchor && recorded == 0)
		fi
	fi;
	/* (a) */
	assert(!(standingBefore && ownerBefore != 0 && ownerBefore != u) || (cutStands && flag));
	CP; /* the reply */
	hkBusy = false
}

/* ---- LAN isolation (src/pf/SetLANIsolation.cpp: lanIsolationLocked) ---- */

inline lanOn() {
	lanBusy = true;
	if
	:: engaged ->
		holdBack(P_ON); /* applied when Hard Kill lifts */
		isoWanted = true
#ifndef MUT_ISOLATION_OVER_BLACKOUT
	:: !engaged && anchor -> skip /* blackoutRuleState: refused while the blackout rules stand */
#endif
	:: else ->
		prev = pending;
		forgetRequest();
		if
		:: pfctlLoadEnableAndFlush();
			isoWanted = true
		:: faults < MAXFAULT ->
			faults++;
			CP; /* pfctl -f - refused the load: pf and the record as they were */
#ifdef MUT_FAILED_REQUEST_KEPT
			pending = P_ON
#else
			/* not kept; one held back before it stays */
			if
			:: prev != P_NONE -> holdBack(prev)
			:: else -> skip
			fi
#endif
		fi
	fi;
	CP; /* the reply */
	lanBusy = false
}

inline lanOff() {
	lanBusy = true;
	if
	:: flag || anchor || recorded != 0 ->
		holdBack(P_OFF) /* a Hard Kill residue: nothing restored yet */
	:: else ->
		forgetRequest();
		if
		:: recShape == NONE -> skip /* no ULVEX ruleset is loaded */
		:: recShape != NONE && recDump != dumpOf(mainRs) ->
			CP; /* clearMainRulesetRecord: replaced since it was loaded */
			recShape = NONE
		:: recShape != NONE && recDump == dumpOf(mainRs) ->
			CP; /* pfctlLoad: pfctl -f /etc/pf.conf */
			mainRs = STOCK;
			CP; /* clearMainRulesetRecord */
			recShape = NONE
		fi
	fi;
	isoWanted = false;
	CP; /* the reply */
	lanBusy = false
}

/* ---- the uninstall (src/maintenance/Uninstall.cpp: HelperService::uninstallSelf) ---- */

/* blackoutArmed */
#define armed (flag || anchor)

/* another connection's request between two of the uninstall's lock sections */
inline interleave() {
	if
	:: reqs < MAXREQ ->
		reqs++;
		if
		:: printf("MSC: meanwhile engage by 1\n"); engage(1)
		:: printf("MSC: meanwhile lift by 1\n"); lift(1)
		:: printf("MSC: meanwhile lift by 2\n"); lift(2)
		:: printf("MSC: meanwhile LAN isolation on\n"); lanOn()
		:: printf("MSC: meanwhile LAN isolation off\n"); lanOff()
		fi;
		hkBusy = true; /* the uninstall's own request goes on */
		hkTarget = false
	:: skip
	fi
}

inline uninstall() {
	hkBusy = true;
	hkTarget = false;
	if
	:: claimed -> skip /* claimUninstall: already under way */
	:: else ->
		claimed = true;
		interleave();
		refused = false;
		if
		:: armed ->
			/* under the pf lock, no owner check */
			CP; /* clearHardKillFlag */
			flag = false;
			wanted = false;
			CP; /* clearHardKillOwner */
			owner = 0;
			cutBy = 0;
			engaged = false;
			liftViaAnchor();
			/* netconfig::kickDHCPRenewal changes nothing modelled */
			refused = armed
		:: else -> skip
		fi;
		if
		:: refused -> claimed = false /* refuseAfterClaim */
		:: else ->
			interleave();
			/* returnPFReferenceBeforeUninstall */
			if
			:: recorded != 0 -> releaseHeldTokens(0, res)
			:: else -> skip
			fi;
			interleave();
			if
			:: armed -> claimed = false /* the final clear proof fails: refuseAfterClaim */
			:: else ->
				interleave();
				CP; /* pkgutil --forget, then the helper's files go */
				removing = true;
				CP; /* the reply, then launchctl bootout */
				goto uninstalled
			fi
		fi
	fi;
	CP; /* the refusal */
	hkBusy = false
}

/* ---- start-up (src/pf/HardKillReapply.cpp) ---- */

/* reapplyHardKillLocked */
inline reapplyHardKillLocked() {
	if
	:: cutStands -> engaged = true /* the cut is already standing: nothing re-taken */
	:: else ->
		mainRulesetPlan(plan); /* pfctl -sr */
		cutBy = owner; /* re-taken for the account on record */
		engageViaAnchor(plan, err);
		if
		:: !err -> engaged = true
#ifdef MUT_REAPPLY_CLEARS_OWNER
		:: else -> CP; owner = 0
#else
		:: else -> withdrawHardKillOwnerUnlessCutStands() /* the marker stays */
#endif
		fi
	fi
}

/* unwindCutShortBlackoutLocked: what an engage, a lift or an uninstall cut short left */
inline unwindCutShortBlackout() {
#ifndef MUT_NO_UNWIND
	if
	:: anchor -> CP; anchor = false /* pfctlFlushAnchor */
	:: else -> skip
	fi;
#endif
	settleLANIsolation();
	if
	:: owner != 0 -> CP; owner = 0 /* clearHardKillOwner */
	:: else -> skip
	fi
}

/* src/pf/MainRulesetRecord.cpp: finishMainRulesetLoadCutShort */
inline finishLoadCutShort() {
	if
	:: note != NONE && noteStale -> CP; note = NONE /* pf booted with stock: only removed */
	:: note == ISO && !noteStale -> pfctlLoadEnableAndFlush()
	:: note == SUSP && !noteStale -> loadOwnMainRuleset(SUSP)
	:: note == NONE -> skip
	fi
}

/* reapplyHardKillAtBoot (its early return skips only steps that would do nothing) */
inline reapplyHardKillAtBoot() {
	/* src/pf/TokenStore.cpp: reconcileEnableCutShort */
	if
	:: enNote ->
		b = refs & ~enBefore & ~recorded;
		if
		:: b != 0 -> pfctlX(b, ok); orphans = orphans & ~b
		:: else -> skip
		fi;
		CP;
		enNote = false
	:: else -> skip
	fi;
	marker = flag;
	held = (recorded != 0);
	staleRecord = (recShape != NONE && recStale);
	/* src/pf/TokenStore.cpp: forgetTokensFromEarlierBoots */
	stillHeld = false;
	if
	:: held ->
#ifndef MUT_NO_PREBOOT_DROP
		if
		:: primStale && prim != 0 -> CP; writePrim(0)
		:: else -> skip
		fi;
#endif
		stillHeld = (recorded != 0)
	:: else -> skip
	fi;
	if
#ifndef MUT_NO_STALE_RECORD_CLEAR
	:: staleRecord -> CP; recShape = NONE /* clearMainRulesetRecord */
#endif
	:: else -> skip
	fi;
	finishLoadCutShort();
	/* dropRecordNoLongerLoaded */
	if
	:: recShape != NONE && recDump != dumpOf(mainRs) -> CP; recShape = NONE
	:: else -> skip
	fi;
	/* src/pf/LANIsolationRequest.cpp: takeUpHeldBackLANIsolationRequest */
	if
	:: reqFile != P_NONE && reqStale -> forgetRequest()
	:: reqFile != P_NONE && !reqStale -> pending = reqFile
	:: else -> skip
	fi;
	if
	:: marker -> reapplyHardKillLocked()
	:: else ->
		/* references, a held-back request or a suspended isolation without the marker: an
		 * engage, a lift or an uninstall ended with the process before it finished */
		if
		:: stillHeld || pending != P_NONE || isolationToRestore -> unwindCutShortBlackout()
		:: else -> skip
		fi;
		if
#ifndef MUT_NO_START_RELEASE
		:: stillHeld -> releaseHeldTokens(0, res)
#endif
		:: else -> skip
		fi
	fi
}

/* What every quiet moment must show: the marker exists exactly when the user was last told a
 * blackout stands, and then that blackout stands, complete, unless an engage or re-apply
 * since failed (a reply or an error line says so; the marker stays for the next start); no
 * blackout rules without the marker; and (b), (c), (d) above. */
inline quiescent() {
	always();
	assert(flag == wanted);
	assert(!wanted || (cutStands && mainRs != ISO) || down);
	stuck = stuck && anchor;
	assert(!anchor || flag || stuck);
	/* the isolation's passes never stand beside blackout rules */
	assert(!(anchor && mainRs == ISO));
	if
	:: isoFree && !flag && !anchor -> isoWanted = (mainRs == ISO); isoFree = false
	:: else -> skip
	fi;
	/* (b) */
	assert(flag || anchor || isoFree || (mainRs == ISO) == isoWanted);
	/* (c) */
	assert(flag || anchor || backlog || (refs & ~foreign) == 0);
	/* (d) */
	assert(recShape == NONE || recDump == dumpOf(mainRs));
	assert(mainRs != ISO || recShape == ISO)
}

active proctype helper() {
	/* locals of the inlines above */
	byte attP, attE, rest, n, b, failed, keep, res, tok, plan, who, before, ownerBefore, prev;
	bool ok, err, suspended, cutStood, iso, refused, marker, held, staleRecord, stillHeld;
	bool standingBefore;

start:
	reapplyHardKillAtBoot();
	quiescent();
	do
	:: reqs < MAXREQ ->
		reqs++;
		if
		:: printf("MSC: engage by 1\n"); engage(1)
		:: printf("MSC: engage by 2\n"); engage(2)
		:: printf("MSC: lift by 1\n"); lift(1)
		:: printf("MSC: lift by 2\n"); lift(2)
		:: printf("MSC: LAN isolation on\n"); lanOn()
		:: printf("MSC: LAN isolation off\n"); lanOff()
		:: printf("MSC: uninstall\n"); uninstall()
		fi;
		quiescent()
	:: break
	od;

	/* A later lift ends proven, and then LAN isolation can be disengaged again: the owner's
	 * lift (anyone's when none is recorded), repeated while it hands references back (two a
	 * call, and the reply says the next lift tries again); then the user's LAN isolation off,
	 * after an "on" when a crash kept the isolation's record from being written (the ownership
	 * proof is pf's own listing after the load, so that window cannot close). */
	noCrash = true;
	printf("MSC: final lift and LAN isolation off\n");
	do
	:: before = recorded;
		who = (owner == 0 -> 1 : owner);
		lift(who);
		if
		:: liftProven -> break
		:: else -> assert(recorded != before) /* no progress: the lift can never end proven */
		fi
	od;
	assert(!flag && !anchor && recorded == 0);
	quiescent();
	lanOff();
	assert(dumpOf(mainRs) == 0);
	goto end;

crash:
	/* SIGKILL: the helper's memory goes, launchd starts it again at the next request */
	crashes++;
	printf("MSC: crash\n");
	orphans = orphans | inflight;
	inflight = 0;
	if
	:: hkBusy ->
		/* a request that got no reply may or may not have taken effect */
		assert(flag == wanted || flag == hkTarget);
		wanted = flag;
		hkBusy = false
	:: else -> skip
	fi;
	if
	:: lanBusy -> isoFree = true; lanBusy = false
	:: else -> skip
	fi;
	if
	:: removing -> goto uninstalled /* the helper's files are going: nothing restarts it */
	:: else -> skip
	fi;
	engaged = false;
	claimed = false;
	pending = P_NONE;
	if
	:: reboots < MAXREBOOT ->
		/* ulvex-sim reboot (sim/pf/PfBoot.cpp): pf as at boot, /var/run emptied */
		reboots++;
		printf("MSC: reboot\n");
		anchor = false;
		plainOn = false;
		refs = 0;
		orphans = 0;
		enNote = false;
		mainRs = STOCK;
		emer = 0;
		primStale = (prim != 0);
		recStale = (recShape != NONE);
		noteStale = (note != NONE);
		reqStale = (reqFile != P_NONE);
		isoWanted = false; /* pf boots with the stock ruleset */
		isoFree = false;
		preBoot = preBoot | prim;
		/* pf numbers references afresh: another program may now hold one of our old numbers */
		if
		:: foreign = 0
		:: foreign = prim & (0 - prim) /* the lowest */
		fi;
		refs = foreign
	:: skip
	fi;
	goto start;

uninstalled:
	/* the helper is gone: it left no blackout, no marker, and no reference unrecorded */
	always();
	assert(!anchor && !flag);
end:
	skip
}
